#include "engine/index_update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "caches/caches.h"
#include "engine/older_copies.h"
#include "engine/search_index.h"
#include "records/settings_file.h"
#include "testing/backup_runs.h"
#include "testing/mounted_volume.h"
#include "testing/temp_pc.h"

namespace hv {
namespace {

using nlohmann::json;

constexpr char kBackup[] = "E:\\Ann's Backup";
constexpr char kDocs[] = "C:\\Users\\Ann\\Documents";

// The index's entries in key order: what a search can find, whatever order a build met them in.
std::vector<IndexEntry> entries_of(const SearchIndex& index) {
  std::vector<IndexEntry> entries;
  for (size_t i = 0; i < index.size(); ++i) entries.push_back(index.entry(i));
  std::sort(entries.begin(), entries.end(),
            [](const IndexEntry& a, const IndexEntry& b) { return a.key < b.key; });
  return entries;
}

class IndexUpdateTest : public ::testing::Test {
 protected:
  IndexUpdateTest()
      : pc_(json::parse(R"({"drives": [
            {"letter": "C", "host": "C", "kind": "fixed", "label": "Windows"},
            {"letter": "E", "host": "E", "kind": "removable", "label": "Backup", "total": null}],
            "known_folders": {"RoamingAppData": "C:\\Roaming"}})")) {
    clear_search_index();
    // No build runs in the background: a search has only what the runs kept current.
    old_starter_ = set_index_build_starter([this](std::function<void()>) { ++builds_asked_; });
  }
  ~IndexUpdateTest() override {
    set_index_build_starter(std::move(old_starter_));
    clear_search_index();
  }

  json find(std::string_view query) {
    auto reply = find_files(query);
    EXPECT_TRUE(reply) << reply.error();
    return reply ? json::parse(reply->dump()) : json();
  }

  // The index a build makes of the backup folder now.
  static std::shared_ptr<const SearchIndex> built_now() {
    return build_search_index(kBackup, backup_sources(load_settings()));
  }

  testing::TempPc pc_;
  IndexBuildStarter old_starter_;
  int builds_asked_ = 0;
};

TEST_F(IndexUpdateTest, ASearchRightAfterABackupFindsWhatItDidWithoutWaiting) {
  // A small drive, so the second run must remove the oldest set to make room.
  testing::Tmpfs drive(pc_.host("E:\\"));
  if (auto why = drive.mount(100ull << 20)) GTEST_SKIP() << *why;
  testing::save_usb_place("pick", {"Documents"});
  const std::string docs = std::string(kDocs) + "\\";
  const std::string sets = std::string(kBackup) + "\\Older copies\\";
  pc_.write(sets + "2024-01-01 09.00 AM\\Documents\\ancient.txt", std::string(20u << 20, 'a'));
  pc_.write(sets + "2024-01-02 09.00 AM\\Documents\\filler.bin", std::string(50u << 20, 'f'));
  pc_.write(docs + "change.txt", "first");
  pc_.write(docs + "gone.txt", "gone");
  pc_.write(docs + "Sub\\keep.txt", "keep");
  testing::back_up();
  // Into a folder that was there, with no index yet: the run left the index to a build.
  ASSERT_TRUE(search_index());
  ASSERT_EQ(find("ancient")["total"], 1);

  pc_.write(docs + "change.txt", "second, longer");
  std::filesystem::remove(pc_.host(docs + "gone.txt"));
  pc_.write(docs + "new.bin", std::string(25u << 20, 'n'));
  hv::Run second = testing::back_up();
  ASSERT_EQ(second.files_new, 1u);
  ASSERT_EQ(second.files_changed, 1u);
  ASSERT_EQ(list_older_copies(kBackup).size(), 2u) << "the oldest set was not removed";
  int64_t set_time = list_older_copies(kBackup).back().time;

  json copied = find("new.bin");
  EXPECT_EQ(copied["complete"], true);
  EXPECT_EQ(copied["total"], 1);
  EXPECT_EQ(copied["files"][0]["versions"][0]["size"], 25u << 20);
  json changed = find("change")["files"][0];
  ASSERT_EQ(changed["versions"].size(), 2u) << changed;
  EXPECT_EQ(changed["versions"][0]["size"], 14);
  EXPECT_EQ(changed["versions"][1]["when"], set_time);
  EXPECT_EQ(changed["versions"][1]["size"], 5);
  json gone = find("gone")["files"][0];
  EXPECT_EQ(gone["in_latest"], false);
  EXPECT_EQ(gone["versions"][0]["when"], set_time);
  EXPECT_EQ(find("ancient")["total"], 0);
  EXPECT_EQ(find("keep")["total"], 1);
  EXPECT_EQ(builds_asked_, 0);
  // Nothing told apart from what a build of the folder gives.
  EXPECT_EQ(entries_of(**search_index_at_hand()), entries_of(*built_now()));
}

TEST_F(IndexUpdateTest, KeepsWhatABuildWouldFindOfCaseTwinsPhonesAndSetsOfTheSameMinute) {
  testing::save_usb_place("pick", {"Documents"});
  const std::string backup = std::string(kBackup) + "\\";
  pc_.write(backup + "Documents\\Report.txt", "one");
  pc_.write(backup + "Documents\\other.txt", "other");
  pc_.write(backup + "Older copies\\2024-01-01 09.00 AM\\Documents\\REPORT.txt", "old");
  pc_.write(backup + "Phones\\Ann's phone\\IMG_1.jpg", "p1");
  pc_.write(backup + "Music\\Song.mp3", "one");
  std::ofstream(pc_.host(backup + "Music") + "/SONG.mp3") << "twin";
  auto before = *search_index();
  const std::string set = backup + "Older copies\\2024-02-01 09.00 AM";

  // What a run did: a file moved into its set (twice, as two runs of one minute share a set), a
  // twin in another case beside a copy, a copy gone, a new phone photo; the twins of an unchanged
  // folder are left alone.
  pc_.write(set + "\\Documents\\Report.txt", "one");
  pc_.write(set + "\\Documents\\Report (2).txt", "one again");
  std::filesystem::remove(pc_.host(backup + "Documents\\other.txt"));
  std::ofstream(pc_.host(backup + "Documents") + "/report.TXT") << "two";
  pc_.write(backup + "Phones\\Ann's phone\\2024\\IMG_2.jpg", "p2");
  RunChanges changes{{"Documents"}, {"Phones"}, set};
  auto after = index_after_run(*before, backup_sources(load_settings()), changes);
  ASSERT_TRUE(after);
  EXPECT_EQ(entries_of(*after), entries_of(*built_now()));
  EXPECT_EQ(after->built_ms(), before->built_ms());

  // A set no index has seen, as another program's run would leave: only a build can tell.
  pc_.write(backup + "Older copies\\2024-03-01 09.00 AM\\Documents\\x.txt", "x");
  EXPECT_FALSE(index_after_run(*after, {}, changes));
}

}  // namespace
}  // namespace hv
