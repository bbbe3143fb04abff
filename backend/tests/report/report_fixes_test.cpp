/*
 * Runs report_add_folder and set_cloud_fetch against a temporary PC with its own folders and
 * settings.json. Most tests first write the settings they start from, then put an entry in the
 * report slot, call the fix, and look at both the stored settings and the slot. A fix that
 * succeeds empties the slot even if the settings come out the same, while a refused folder leaves
 * slot and file as they were.
 */
#include "report/report_fixes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "caches/caches.h"
#include "records/settings_file.h"
#include "testing/mounted_volume.h"
#include "testing/temp_pc.h"

namespace hv {
namespace {

using nlohmann::json;
using Names = std::vector<std::string>;

constexpr char kDataDir[] = "C:\\Users\\Ann\\AppData\\Roaming\\Holvanta Backup";

// Ann's PC; her Pictures were moved to E:\Pictures, and her user folder also holds a plain
// Pictures folder that is not that one.
json moved_pictures() {
  json d;
  d["registry"]
   ["HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\"
    "User Shell Folders\\My Pictures"] = "E:\\Pictures";
  return d;
}

class ReportFixes : public ::testing::Test {
 protected:
  // These folders cover the places a path can lie: directly in the user folder, deeper inside it,
  // and on another drive. notes.txt exists but is a plain file, so it can be refused for its kind
  // and not for being absent.
  ReportFixes() {
    for (const char* f : {"C:\\Users\\Ann\\Projects", "C:\\Users\\Ann\\Documents\\Work",
                          "C:\\Users\\Ann\\Pictures", "E:\\Pictures", "E:\\Photos"}) {
      pc_.mkdir(f);
    }
    pc_.write("C:\\Users\\Ann\\notes.txt", "n");
  }

  // Overwrites three settings and leaves the others as stored. Call it before cache_a_report, so
  // that an empty slot afterwards is the work of the fix under test and not of this setup write.
  void start_with(const std::string& mode, Names picked, Names extra = {}) {
    ASSERT_TRUE(update_settings([&](Settings& s) -> Result<void> {
      s.mode = mode;
      s.picked = std::move(picked);
      s.extra = std::move(extra);
      return {};
    }));
  }

  // Stores a report in the cache, so a test sees whether it was dropped.
  static void cache_a_report() {
    // An int stands in for the report, so report_cached has to ask for an int too. The epoch is
    // read right at the put, so no clear lies between the two.
    report_slot().put(std::make_shared<const int>(1), 0, report_slot().epoch());
  }
  static bool report_cached() { return report_slot().get<int>().has_value(); }

  testing::TempPc pc_{moved_pictures()};
};

TEST_F(ReportFixes, AddFolderByNameInPickModeAndByPathOtherwise) {
  struct Case {
    std::string mode;
    std::string path;
    Names picked, extra;  // after adding `path` to picked {"Documents"} and extra {}
  };
  const std::vector<Case> cases = {
      {"pick", "C:\\Users\\Ann\\Projects", {"Documents", "Projects"}, {}},
      {"pick", "c:/users/ann/Projects/", {"Documents", "Projects"}, {}},
      {"pick",
       "C:\\Users\\Ann\\Documents\\Work",
       {"Documents"},
       {"C:\\Users\\Ann\\Documents\\Work"}},
      {"pick", "E:\\Photos", {"Documents"}, {"E:\\Photos"}},
      {"pick",
       "c:\\users\\ann\\documents\\work\\",
       {"Documents"},
       {"c:\\users\\ann\\documents\\work\\"}},
      {"all", "C:\\Users\\Ann\\Projects", {"Documents"}, {"C:\\Users\\Ann\\Projects"}},
      // The name Pictures stands for the moved known folder E:\Pictures: adding it by name
      // would back up another folder than the one the line named.
      {"pick", "C:\\Users\\Ann\\Pictures", {"Documents"}, {"C:\\Users\\Ann\\Pictures"}},
      {"pick", "E:\\Pictures", {"Documents"}, {"E:\\Pictures"}},
  };
  // start_with puts the lists back for each case, so nothing added earlier leaks into the next. A
  // folder directly in the user folder is stored under its name on disk: "c:/users/ann/projects/"
  // becomes "Projects". A path that goes to extra keeps its typed form, lower case and trailing
  // backslash included.
  for (const Case& c : cases) {
    start_with(c.mode, {"Documents"});
    cache_a_report();
    ASSERT_TRUE(report_add_folder(c.path)) << c.mode << " " << c.path;
    Settings s = load_settings();
    EXPECT_EQ(s.picked, c.picked) << c.mode << " " << c.path;
    EXPECT_EQ(s.extra, c.extra) << c.mode << " " << c.path;
    EXPECT_FALSE(report_cached()) << c.path;
  }
}

TEST_F(ReportFixes, AddFolderNeverAddsTwiceButStillWrites) {
  start_with("pick", {"projects"}, {"e:\\photos"});
  std::string before = pc_.read(std::string(kDataDir) + "\\settings.json");
  // The trailing space leaves the JSON readable but the bytes different, so the file can equal
  // `before` again only if a fix wrote it anew.
  pc_.write(std::string(kDataDir) + "\\settings.json", before + " ");  // to see it rewritten
  cache_a_report();
  ASSERT_TRUE(report_add_folder("C:\\Users\\Ann\\Projects"));
  ASSERT_TRUE(report_add_folder("E:\\Photos"));
  EXPECT_EQ(pc_.read(std::string(kDataDir) + "\\settings.json"), before);
  EXPECT_FALSE(report_cached());
}

TEST_F(ReportFixes, AddFolderRefusesWhatIsNotAFolder) {
  start_with("pick", {"Documents"});
  std::string before = pc_.read(std::string(kDataDir) + "\\settings.json");
  cache_a_report();
  for (const char* path : {"C:\\Users\\Ann\\Gone", "C:\\Users\\Ann\\notes.txt"}) {
    Result<void> added = report_add_folder(path);
    ASSERT_FALSE(added) << path;
    EXPECT_EQ(added.error(), "That folder is not there any more.");
  }
  EXPECT_EQ(pc_.read(std::string(kDataDir) + "\\settings.json"), before);
  EXPECT_TRUE(report_cached());  // nothing was written
}

TEST_F(ReportFixes, CloudFetchIsWrittenAlsoWhenUnchanged) {
  // The second false is the unchanged write; the slot is filled again in each round so that its
  // clearing is seen there too.
  for (bool on : {false, false, true}) {
    cache_a_report();
    ASSERT_TRUE(set_cloud_fetch(on));
    EXPECT_EQ(load_settings().cloud_fetch, on);
    EXPECT_FALSE(report_cached());
  }
}

TEST_F(ReportFixes, AReadOnlyDataFolderGivesTheSystemTextAndKeepsTheSettings) {
  // The volume has to be mounted before start_with writes settings.json: mounted later, it would
  // hide the file. It turns read-only after `before` is read, so the setup succeeds and the two
  // fixes fail.
  testing::Tmpfs data(pc_.host(kDataDir));
  if (auto why = data.mount()) GTEST_SKIP() << *why;
  start_with("pick", {"Documents"});
  std::string before = pc_.read(std::string(kDataDir) + "\\settings.json");
  if (auto why = data.make_read_only()) GTEST_SKIP() << *why;

  Result<void> added = report_add_folder("E:\\Photos");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), "The media is write protected. (os error 19)");
  Result<void> fetch = set_cloud_fetch(false);
  ASSERT_FALSE(fetch);
  EXPECT_EQ(fetch.error(), added.error());
  EXPECT_EQ(pc_.read(std::string(kDataDir) + "\\settings.json"), before);
}

}  // namespace
}  // namespace hv
