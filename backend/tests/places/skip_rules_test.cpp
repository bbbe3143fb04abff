/*
 * Checks which files and folders is_skipped passes over, and how join_rel puts a relative path
 * together. The table covers rules that go by name and by place in a Windows-style path; the test
 * after it installs a real host machine and steers it through environment variables, because on
 * Linux the skipped folders depend on those.
 */
#include "places/skip_rules.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "platform/host/host_machine.h"
#include "testing/env_guard.h"
#include "testing/own_host.h"
#include "testing/temp_pc.h"
#include "util/win_path.h"

namespace hv {
namespace {

TEST(SkipRules, Table) {
  struct Case {
    const char* path;
    bool is_dir;
    bool skipped;
  };
  // Many rows come in pairs, a match and a near miss. Case is ignored, but the kind of entry
  // counts: Budget.TMP is skipped as a file, while build.tmp is kept as a folder. Folder names
  // have to match as whole parts, so MyAppData\Local is kept. AppData\Local is matched itself, not
  // the Temp below it.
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
      {"C:\\Users\\Ann\\AppData\\Roaming\\Holvanta Backup", true, false},
      {"C:\\Users\\Ann\\AppData\\Roaming\\HOLVANTA backup\\Vault", true, true},
      {"C:\\Users\\Ann\\Documents\\vault", true, false},
      // The program's locks on its records, not the records, nor a lock file of the user's.
      {"C:\\Users\\Ann\\AppData\\Roaming\\Holvanta Backup\\history.lock", false, true},
      {"C:/home/ann/.config/HOLVANTA BACKUP/recent.LOCK", false, true},
      {"C:\\Users\\Ann\\AppData\\Roaming\\Holvanta Backup\\history.json", false, false},
      {"C:\\Users\\Ann\\Projects\\app\\yarn.lock", false, false},
      {"C:\\Users\\Ann\\AppData\\Roaming\\Holvanta Backup\\old\\history.lock", false, false},
  };
  for (const auto& c : cases) {
    std::string path = c.path;
    // Some rows use forward slashes, so the name starts after the last separator of either kind.
    std::string name = path.substr(path.find_last_of("\\/") + 1);
    EXPECT_EQ(is_skipped(path, name, c.is_dir), c.skipped) << path << " dir=" << c.is_dir;
  }
}

TEST(SkipRules, TheLinuxPcsOwnDataCacheTrashAndWindowFolders) {
  testing::TempPc pc;
  const platform::HostOptions own = testing::own_host_options(pc.dir());
  testing::EnvGuard env;
  env.set("HOME", "/home/ann");
  env.set("XDG_CONFIG_HOME", "/nonexistent/config");  // no drive letters kept anywhere real
  // With these three unset, the folders fall back to their usual places under HOME: .local/share,
  // .cache and .local/state.
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("XDG_CACHE_HOME", std::nullopt);
  env.set("XDG_STATE_HOME", std::nullopt);
  {
    // The braces end this machine's time before the cache folder is moved and a second machine is
    // made.
    platform::ScopedMachine host(std::make_unique<platform::HostMachine>(own));
    // Drive C stands for the root of the Linux file system, so C:\home\ann\.cache is
    // /home/ann/.cache. The folders above the skipped ones stay in, and a .cache folder elsewhere,
    // as in Documents, is an ordinary one.
    const std::pair<const char*, bool> folders[] = {
        {"C:\\home\\ann\\.local\\share", true},  // what it gives as LocalAppData
        {"C:\\home\\ann\\.cache\\", true},
        {"C:/home/ann/.local/share/Trash", true},
        {"C:\\home\\ann\\.cache\\holvanta-backup\\window", true},
        {"C:\\home\\ann\\.local", false},
        {"C:\\home\\ann\\.config", false},
        {"C:\\home\\ann\\Documents\\.cache", false},
        {"C:\\home\\ann\\.local\\state\\holvanta-backup", true},  // its log
        {"C:\\home\\ann\\.local\\state", false},
        {"C:\\nonexistent\\config\\Holvanta Backup", false},  // its settings and history
        {"C:\\home\\ann\\Holvanta Backup", false},
    };
    for (const auto& [path, skipped] : folders) {
      std::string p = path;
      std::string name = path_file_name(p);
      EXPECT_EQ(is_skipped(p, name, true), skipped) << p;
    }
    EXPECT_FALSE(is_skipped("C:\\home\\ann\\.cache", ".cache", false));  // a file of that name
  }
  env.set("XDG_CACHE_HOME", "/var/cache/ann");
  platform::ScopedMachine host(std::make_unique<platform::HostMachine>(own));
  EXPECT_TRUE(is_skipped("C:\\var\\cache\\ann", "ann", true));
  EXPECT_TRUE(is_skipped("C:\\var\\cache\\ann\\holvanta-backup\\window", "window", true));
  // With the cache moved to /var/cache/ann, the old place is no longer special: the rule follows
  // the variable, not the name .cache.
  EXPECT_FALSE(is_skipped("C:\\home\\ann\\.cache", ".cache", true));
}

TEST(SkipRules, JoinRel) {
  // An empty base is the top folder, so no backslash is put in front of the name.
  EXPECT_EQ(join_rel("", "a.txt"), "a.txt");
  EXPECT_EQ(join_rel("Documents\\Taxes", "2023.pdf"), "Documents\\Taxes\\2023.pdf");
}

}  // namespace
}  // namespace hv
