/*
 * Checks how path text in Windows form is turned into what a host's file manager shows, using a
 * table of roots. The tests order a table with sorted_roots and hand it to path_as_shown along
 * with each path. The last test starts from a host folder instead and follows its odd names
 * through shown_host_folder and shown_name.
 */
#include "util/shown_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/windows_names.h"

namespace hv {
namespace {

// The table a Linux PC gives with a stick at I: and a share its desktop mounted elsewhere.
std::vector<ShownRoot> host_roots() {
  return sorted_roots({
      {"*", "/media/ann"},
      {"C:\\", "/"},
      {"I:\\", "/media/ann/NU5_EXFAT"},
      {"\\\\nas\\Family\\", "/mnt/family"},
  });
}

TEST(ShownPaths, WindowsPathTextShowsAsTheFileManagerShowsIt) {
  // The mapped colon stands on both sides of its case below, since path_as_shown leaves it mapped;
  // undoing the mapping is the work of shown_name.
  const std::string colon = windows_name("a:b.txt");  // the name's Windows form
  struct Case {
    std::string path, shown;
  } cases[] = {
      {"C:\\", "/"},
      {"C:", "/"},
      {"C:\\home\\ann", "/home/ann"},
      {"c:/home/ann/Documents/", "/home/ann/Documents"},
      {"C:\\home\\ann\\\\Documents\\letter.txt", "/home/ann/Documents/letter.txt"},
      {"I:\\", "/media/ann/NU5_EXFAT"},
      {"i:\\Holvanta Backup 12-15-2026", "/media/ann/NU5_EXFAT/Holvanta Backup 12-15-2026"},
      {"\\\\nas\\Backups\\Ann's Backup", "smb://nas/Backups/Ann's Backup"},
      {"\\\\nas\\Backups", "smb://nas/Backups"},
      {"\\\\NAS\\family\\photos", "/mnt/family/photos"},
      {"\\\\nas\\Family2\\x", "smb://nas/Family2/x"},  // a root matches whole names only
      {"C:\\home\\ann\\" + colon, "/home/ann/" + colon},
      {"E:\\Holvanta Backup\\Older copies", "/media/ann/Holvanta Backup/Older copies"},
      {"E:", "/media/ann"},
      {"Documents\\letter.txt", "Documents\\letter.txt"},
      {"", ""},
  };
  const std::vector<ShownRoot> roots = host_roots();
  for (const Case& c : cases) EXPECT_EQ(path_as_shown(c.path, roots), c.shown) << c.path;
}

TEST(ShownPaths, WithoutATableEveryPathIsKeptByteForByte) {
  // With an empty table even "/" and a final separator stay, which a table would rewrite.
  for (std::string path : {"C:\\Users\\Ann\\Documents", "\\\\nas\\Backups\\x", "E:\\", "c:/a/b/"}) {
    EXPECT_EQ(path_as_shown(path, {}), path);
  }
}

TEST(ShownPaths, WithoutAFallbackAnUnknownLetterIsKept) {
  EXPECT_EQ(path_as_shown("E:\\x", sorted_roots({{"C:\\", "/"}})), "E:\\x");
}

TEST(ShownPaths, TheLongestRootWinsAndTheFallbackComesLast) {
  std::vector<ShownRoot> roots =
      sorted_roots({{"*", "/media/ann"}, {"C:\\", "/"}, {"C:\\mnt\\disk\\", "/srv/disk"}});
  EXPECT_EQ(roots.front().root, "C:\\mnt\\disk\\");
  EXPECT_EQ(roots.back().root, "*");
  EXPECT_EQ(path_as_shown("C:\\mnt\\disk\\a", roots), "/srv/disk/a");
  EXPECT_EQ(path_as_shown("C:\\mnt\\diskette", roots), "/mnt/diskette");
}

TEST(ShownPaths, HostFoldersCarryTheirNamesInWindowsForm) {
  EXPECT_EQ(shown_host_folder("/"), "/");
  EXPECT_EQ(shown_host_folder("/media/ann/NU5_EXFAT"), "/media/ann/NU5_EXFAT");
  EXPECT_EQ(shown_host_folder("/media/ann/My:Stick"), "/media/ann/" + windows_name("My:Stick"));
  // The byte FF is no UTF-8, so it travels as a mapped character and reads as U+FFFD only once
  // shown_name is applied.
  std::string odd = shown_host_folder("/media/ann/\xff");
  EXPECT_EQ(odd, "/media/ann/" + windows_name("\xff"));
  EXPECT_EQ(shown_name(odd), "/media/ann/\xEF\xBF\xBD");
}

}  // namespace
}  // namespace hv
