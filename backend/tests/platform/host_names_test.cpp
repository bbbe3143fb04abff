#include "platform/mapped/host_names.h"

#include <gtest/gtest.h>

#include "util/win_path.h"

namespace hv::platform {
namespace {

TEST(HostNames, EachKindOfVolumeStoresWhatItListsAndListsWhatItStores) {
  // Linux names Windows cannot hold as they are; each is listed as one name Windows accepts,
  // found again by it and, from either kind of volume, back onto Linux as it was.
  const char* const names[] = {"report\\2023.txt",
                               "..\\..\\x",
                               "what?*",
                               "\"<>|",
                               "tab\there",
                               "trailing.",
                               "a..",
                               "...",
                               "con.txt",
                               "Com1",
                               "caf\xE9",
                               "\xFF",
                               "a\xEF\x80\xBA"
                               "b"};
  for (const char* host : names) {
    SCOPED_TRACE(testing::PrintToString(host));
    const std::string win = windows_name(host);
    // A volume of Linux names stores the name itself; a drive made for Windows its Windows form.
    EXPECT_EQ(name_to_store(win, false), host);
    EXPECT_EQ(listed_name(host, false), win);
    EXPECT_EQ(name_to_store(win, true), win);
    EXPECT_EQ(listed_name(win, true), win);
    EXPECT_EQ(host_name(listed_name(name_to_store(win, true), true)), host);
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

}  // namespace
}  // namespace hv::platform
