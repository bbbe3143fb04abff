/*
 * Checks the text-only handling of Windows paths: taking them apart, joining, comparing and
 * trimming them, for drive letters and for network shares. Both separators are accepted as input.
 * A last test pins the wording of system error messages.
 */
#include "util/win_path.h"

#include <gtest/gtest.h>

#include "util/win_error.h"

namespace hv {
namespace {

TEST(WinPath, RootsParentsAndNames) {
  struct Case {
    const char *path, *root, *parent, *name;
    bool absolute;
  } cases[] = {
      {"C:\\Users\\Ann", "C:\\", "C:\\Users", "Ann", true},
      {"C:\\Users", "C:\\", "C:\\", "Users", true},
      {"C:\\", "C:\\", "", "", true},
      {"c:/Users/Ann/", "c:\\", "c:/Users", "Ann", true},
      {"C:", "C:\\", "", "", false},
      {"\\\\nas\\Backups\\Family", "\\\\nas\\Backups", "\\\\nas\\Backups", "Family", true},
      {"\\\\nas\\Backups", "\\\\nas\\Backups", "", "", true},
      {"\\\\nas", "\\\\nas", "", "", false},
      {"Documents\\a.txt", "", "Documents", "a.txt", false},
      {"", "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_root(c.path), c.root);
    EXPECT_EQ(path_parent(c.path), c.parent);
    EXPECT_EQ(path_file_name(c.path), c.name);
    EXPECT_EQ(is_absolute_path(c.path), c.absolute);
  }
}

TEST(WinPath, JoinSplitAndCompare) {
  EXPECT_EQ(join_path("E:\\", "Backup"), "E:\\Backup");
  EXPECT_EQ(join_path("E:\\Backup", "\\a"), "E:\\Backup\\a");
  EXPECT_EQ(join_path("", "a"), "a");
  auto parts = path_components("C:\\a//b\\\\c\\");
  // Three parts, not four: the drive is left out, and doubled or final separators add no empty
  // part.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[2], "c");
  EXPECT_TRUE(same_path("C:\\Users\\ANN\\", "c:/users/ann"));
  EXPECT_TRUE(same_path("C:\\Users\\ZOË", "c:\\users\\zoë"));
  EXPECT_FALSE(same_path("C:\\Users\\Ann", "C:\\Users\\Anna"));
  EXPECT_TRUE(path_is_within("C:\\Users\\Ann\\Docs", "c:\\users\\ann\\"));
  // Whole names are compared, so a shared beginning such as "Ann" in "Anna" is not enough.
  EXPECT_FALSE(path_is_within("C:\\Users\\Anna", "C:\\Users\\Ann"));
  // A drive root keeps its separator, because "E:" alone would no longer be an absolute path.
  EXPECT_EQ(trim_trailing_seps("E:\\"), "E:\\");
  EXPECT_EQ(trim_trailing_seps("E:\\Backup\\\\"), "E:\\Backup");
}

TEST(WinError, MessagesEndWithTheCode) {
  EXPECT_EQ(OsError{5}.message(), "Access is denied. (os error 5)");
  EXPECT_EQ(OsError{2}.message(), "The system cannot find the file specified. (os error 2)");
  EXPECT_EQ(OsError{145}.message(), "The directory is not empty. (os error 145)");
  // A code without a known text still gives a message that carries its number.
  EXPECT_EQ(OsError{99999}.message(), "Unknown error. (os error 99999)");
}

}  // namespace
}  // namespace hv
