#include "engine/copy_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace hv {
namespace {

TEST(CopyList, GivesBackEachFileAsAdded) {
  const std::vector<FileToCopy> files = {
      {"C:\\Users\\Ann\\Documents\\a.txt", "Documents\\a.txt", 10, false, false},
      {"C:\\Users\\Ann\\Documents\\b.txt", "Documents\\b.txt", 0, true, false},
      // Named otherwise in the backup (a name the backup's drive cannot hold).
      {"C:\\Users\\Ann\\Documents\\c?.txt", "Documents\\c\xef\x80\xbf.txt", 3, false, true},
      {"C:\\Users\\Ann\\Documents\\Sub\\d.txt", "Documents\\Sub\\d.txt", 4, true, true},
      {"D:\\top.txt", "D\\top.txt", 5, false, false},
      {"C:\\Users\\Ann\\Documents\\e.txt", "Documents\\e.txt", 6, false, false},
      {"C:\\f", "f", 7, false, false},  // at the top of the backup
      {"E:/x/y.bin", "x/y.bin", 8, false, false},
  };
  CopyList list;
  for (const FileToCopy& f : files) list.add(f);
  ASSERT_EQ(list.size(), files.size());
  std::vector<FileToCopy> back(list.begin(), list.end());
  EXPECT_EQ(back, files);
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(list.size_of(i), files[i].size);
    std::string_view rel = files[i].rel;
    EXPECT_EQ(list.name_in_backup(i), rel.substr(rel.find_last_of("\\/") + 1)) << i;
  }
}

// A million files must fit in tens of megabytes: a folder is kept once, a file by its name.
TEST(CopyList, AFileCostsLittleMoreThanItsName) {
  CopyList list;
  const size_t kFiles = 200'000;
  for (size_t i = 0; i < kFiles; ++i) {
    std::string folder = "Folder " + std::to_string(i / 10);
    std::string name = "IMG_" + std::to_string(100000 + i) + ".jpg";  // 14 bytes
    list.add({"C:\\Users\\Ann\\Pictures\\" + folder + "\\" + name,
              "Pictures\\" + folder + "\\" + name, 1000, false, false});
  }
  EXPECT_LT(list.memory_bytes() / kFiles, 80u);  // two path strings a file took about 200
}

}  // namespace
}  // namespace hv
