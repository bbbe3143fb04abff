#include "places/skip_rules.h"

#include <gtest/gtest.h>

namespace hv {
namespace {

TEST(SkipRules, Table) {
  struct Case {
    const char* path;
    bool is_dir;
    bool skipped;
  };
  const Case cases[] = {
      {"C:\\Users\\Ann\\Budget.TMP", false, true},
      {"C:\\Users\\Ann\\build.tmp", true, false},
      {"C:\\Users\\Ann\\~$Report.docx", false, true},
      {"C:\\Users\\Ann\\~$", false, true},
      {"C:\\Users\\Ann\\~Report.docx", false, false},
      {"C:\\Users\\Ann\\x", false, false},
      {"C:\\Users\\Ann\\Thumbs.db", false, true},
      {"C:\\Users\\Ann\\thumbs.db.old", false, false},
      {"C:\\Users\\Ann\\NTUSER.DAT", false, true},
      {"C:\\Users\\Ann\\ntuser.dat.LOG1", false, true},
      {"C:\\Users\\Ann\\NTUSER.DAT{016888bd-6c6f-11de-8d1d-001e0bcde3ec}.TM.blf", false, true},
      {"C:\\Users\\Ann\\ntuser.da", false, false},
      {"E:\\Backup\\Photo.jpg.HOLVANTA-COPY", false, true},
      {"E:\\Backup\\Album.holvanta-copy", true, true},
      {"D:\\$Recycle.Bin", true, true},
      {"C:\\Users\\Ann\\Stuff\\System Volume Information", true, true},
      {"D:\\$Recycle.Bin", false, false},
      {"C:/Users/Ann/AppData/Local", true, true},
      {"C:\\Users\\Ann\\APPDATA\\LocalLow", true, true},
      {"C:\\Users\\Ann\\AppData\\Roaming", true, false},
      {"C:\\Users\\Ann\\AppData\\Roaming\\Microsoft\\Windows\\Recent", true, true},
      {"C:\\Users\\Ann\\MyAppData\\Local", true, false},
      {"C:\\Users\\Ann\\AppData\\Local\\Temp", true, false},
      {"C:\\Users\\Ann\\AppData\\Local", false, false},
      {"C:\\Users\\Ann\\AppData\\Roaming\\HOLVANTA backup\\Vault", true, true},
      {"C:\\Users\\Ann\\Documents\\vault", true, false},
  };
  for (const auto& c : cases) {
    std::string path = c.path;
    std::string name = path.substr(path.find_last_of("\\/") + 1);
    EXPECT_EQ(is_skipped(path, name, c.is_dir), c.skipped) << path << " dir=" << c.is_dir;
  }
}

TEST(SkipRules, JoinRel) {
  EXPECT_EQ(join_rel("", "a.txt"), "a.txt");
  EXPECT_EQ(join_rel("Documents\\Taxes", "2023.pdf"), "Documents\\Taxes\\2023.pdf");
}

}  // namespace
}  // namespace hv
