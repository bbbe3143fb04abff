#include "platform/mapped/host_names.h"

#include <gtest/gtest.h>

#include "util/win_path.h"

namespace hv::platform {
namespace {

TEST(HostNames, NamesWindowsCannotHoldMapBothWays) {
  struct Case {
    const char* host;
    const char* windows;
  } cases[] = {
      {"plain.txt", "plain.txt"},
      {"report\\2023.txt",
       "report\xEF\x81\x9C"
       "2023.txt"},
      {"..\\..\\x", "..\xEF\x81\x9C..\xEF\x81\x9Cx"},
      {"c:d",
       "c\xEF\x80\xBA"
       "d"},
      {"what?*", "what\xEF\x80\xBF\xEF\x80\xAA"},
      {"\"<>|", "\xEF\x80\xA2\xEF\x80\xBC\xEF\x80\xBE\xEF\x81\xBC"},
      {"tab\there", "tab\xEF\x80\x89here"},
      {"\x01", "\xEF\x80\x81"},
      // Only a final dot or space: Windows drops those, and keeps the others.
      {"trailing.", "trailing\xEF\x80\xAE"},
      {"trailing ", "trailing\xEF\x80\xA0"},
      {"a..", "a.\xEF\x80\xAE"},
      {" .lead", " .lead"},
      {"...", "..\xEF\x80\xAE"},
      // Other private-use characters are names like any other.
      {"\xEF\x80\x80x", "\xEF\x80\x80x"},
      {"\xEF\x80\xAEmid", "\xEF\x80\xAEmid"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    std::string win = windows_name(c.host);
    EXPECT_EQ(win, c.windows);
    EXPECT_EQ(host_name(win), c.host);
    EXPECT_EQ(windows_can_hold(c.host), win == c.host);
    // A listed name is always one component with no name Windows refuses.
    EXPECT_EQ(path_components("C:\\" + win).size(), 1u);
    EXPECT_TRUE(is_valid_windows_name(win));
  }
}

TEST(HostNames, NamesAskedForMustBeOnesWindowsAccepts) {
  for (const char* bad : {"a:b", "what?", "star*", "q\"", "<", ">", "|", "ctl\x1f"}) {
    EXPECT_FALSE(is_valid_windows_name(bad)) << bad;
  }
  for (const char* good : {"a b", "trailing.", "x\xEF\x80\xBAy", "caf\xC3\xA9", "$Recycle.Bin"}) {
    EXPECT_TRUE(is_valid_windows_name(good)) << good;
  }
}

TEST(HostNames, NamesThatReachTheHostAsDotNames) {
  // "." + the mapped final dot is ".." on the host; a mapped dot alone is ".".
  for (const char* dot : {"", ".", "..", ".\xEF\x80\xAE", "\xEF\x80\xAE"}) {
    EXPECT_TRUE(is_dot_name(dot)) << dot;
  }
  for (const char* name : {"...", "..\xEF\x80\xAE", "a..", ".hidden", "\xEF\x80\xAE.", " ."}) {
    EXPECT_FALSE(is_dot_name(name)) << name;
  }
}

TEST(HostNames, PathsWithAnEmptyOrDotPart) {
  for (const char* bad : {"C:\\Users\\Ann\\Documents\\..", "C:\\Users\\.\\Ann", "C:\\Users\\\\Ann",
                          "C:/Users/../x", "\\\\nas\\..\\x", "\\\\..\\share", "E:\\.\xEF\x80\xAE",
                          "E:\\Backup\\.\xEF\x80\xAE\\x", "Phones\\..", ".."}) {
    EXPECT_TRUE(has_dot_part(bad)) << bad;
  }
  for (const char* good :
       {"C:\\", "C:", "C:\\Users\\Ann\\", "E:\\My Backup\\\\", "\\\\nas\\share",
        "\\\\nas\\share\\Family", "C:\\a\\...\\b", "C:\\.hidden", "Pixel 7", ""}) {
    EXPECT_FALSE(has_dot_part(good)) << good;
  }
}

TEST(HostNames, InvalidUtf8IsShownWithReplacementCharacters) {
  EXPECT_EQ(windows_name("bad\xFF:"), "bad\xEF\xBF\xBD\xEF\x80\xBA");
}

}  // namespace
}  // namespace hv::platform
