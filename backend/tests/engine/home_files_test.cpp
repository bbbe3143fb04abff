/*
 * Checks what home_files() answers for a backup folder: how many backups went there, the latest
 * one, how many files it holds and a short list of recent ones. Each test lays out history
 * records, the list of last copied files and the folder itself on a temporary PC, then reads the
 * reply as JSON. The history and that list are read alongside the search index, so a test either
 * builds the index first through home() or leaves the build held to see the incomplete answer.
 */
#include "engine/home_files.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "caches/caches.h"
#include "engine/search_index.h"
#include "platform/file_io.h"
#include "records/history.h"
#include "records/settings_file.h"
#include "testing/temp_pc.h"

namespace hv {
namespace {

using nlohmann::json;

// The folder that the place saved in SetUp leads to; files put anywhere else would not show up in
// the answers.
constexpr char kBackup[] = "E:\\Ann's Backup";

// Counts 100-nanosecond ticks since 1601: 1'700'000'000 s becomes 17'000'000'000'000'000, plus the
// offset to 1970 gives 133'444'736'000'000'000.
uint64_t file_time(int64_t unix_seconds) {
  return static_cast<uint64_t>(unix_seconds) * 10'000'000 + 116'444'736'000'000'000ULL;
}

// Leaves place unset, so the record names only its drive; a test that needs the folder named sets
// place itself.
Run backup_run(int64_t when, bool ok, std::string dest, uint64_t files_new = 0,
               uint64_t files_changed = 0) {
  Run run;
  run.when = when;
  run.ok = ok;
  run.dest = std::move(dest);
  run.files_new = files_new;
  run.files_changed = files_changed;
  return run;
}

class HomeFilesTest : public ::testing::Test {
 protected:
  HomeFilesTest() {
    clear_search_index();
    // Builds asked for in the background wait here until a test runs them.
    old_starter_ = set_index_build_starter(
        [this](std::function<void()> build) { held_builds_.push_back(std::move(build)); });
  }
  // Runs while the members still exist: the held starter captures this, so it must be replaced
  // before the fixture is gone.
  ~HomeFilesTest() override {
    set_index_build_starter(std::move(old_starter_));
    clear_search_index();
  }

  void SetUp() override {
    ASSERT_TRUE(update_settings([](Settings& s) -> Result<void> {
      s.dest = Dest{"E:\\", PlaceKind::kRemovable, "Backup", ""};
      return {};
    }));
    // f0.txt is the oldest, f9.txt the newest.
    for (int i = 0; i < 10; ++i)
      put("Documents\\f" + std::to_string(i) + ".txt", 1'700'000'000 + i);
    put("Documents\\Tax.pdf", 1'600'000'000);
    // This older copy and the next one are newer than f9.txt, so they would head the recent list
    // if older copies counted there.
    put("Older copies\\2024-01-10 09.00 AM\\Documents\\TAX.PDF", 1'800'000'000);
    put("Older copies\\2024-01-10 09.00 AM\\Documents\\gone.txt", 1'900'000'000);
  }

  void put(const std::string& rel, int64_t modified) {
    std::string path = std::string(kBackup) + "\\" + rel;
    pc_.write(path);
    ASSERT_TRUE(platform::machine().set_last_write(path, file_time(modified)));
  }

  // The answer once the index is built.
  json home() {
    (void)search_index();
    auto reply = home_files();
    EXPECT_TRUE(reply) << reply.error();
    return reply ? json::parse(reply->dump()) : json();
  }
  // Keeps the reply's order, so comparisons check the newest-first sorting as well as the names.
  static std::vector<std::string> names(const json& reply) {
    std::vector<std::string> out;
    for (const auto& f : reply["recent"]) out.push_back(f["name"]);
    return out;
  }

  IndexBuildStarter old_starter_;
  std::vector<std::function<void()>> held_builds_;
  testing::TempPc pc_;
};

TEST_F(HomeFilesTest, WithoutARecentRecordTheNewestFilesOfTheCurrentCopy) {
  append_history(backup_run(100, true, "E:\\", 5, 0));
  append_history(backup_run(200, false, "E:\\"));
  append_history(backup_run(300, true, "e:\\"));
  append_history(backup_run(400, true, "F:\\"));
  append_history(backup_run(500, true, "E:\\", 1, 0));
  // Records that name their backup folder count only for that folder.
  hv::Run here = backup_run(550, true, "E:\\");
  // Differs from kBackup in case only and must still match, which makes 550 the latest; the run at
  // 600 names another folder on the same drive and must not.
  here.place = "e:\\ann's backup";
  append_history(here);
  hv::Run beside = backup_run(600, true, "E:\\");
  beside.place = "E:\\Old Backup";
  append_history(beside);
  json reply = home();
  EXPECT_EQ(reply["backups"], 3);
  EXPECT_EQ(reply["latest"], 550);
  // Tax.pdf and its older TAX.PDF are one file; gone.txt is in no current copy.
  EXPECT_EQ(reply["files"], 11);
  // Eight at most: f1.txt, f0.txt and the much older Tax.pdf fall off the end.
  EXPECT_EQ(names(reply), (std::vector<std::string>{"f9.txt", "f8.txt", "f7.txt", "f6.txt",
                                                    "f5.txt", "f4.txt", "f3.txt", "f2.txt"}));
  EXPECT_EQ(reply["recent"][0]["versions"][0]["path"], "E:\\Ann's Backup\\Documents\\f9.txt");
  EXPECT_EQ(reply["recent_total"], 0);
  // Checked on the raw text because parsing into json sorts the keys and would hide the order they
  // are sent in.
  auto text = home_files()->dump();
  EXPECT_EQ(text.substr(0, text.find("\"recent\"")), R"({"backups":3,"latest":550,"files":11,)");
}

TEST_F(HomeFilesTest, TheFilesTheLastBackupCopied) {
  struct Case {
    const char* what;
    std::string dir;
    std::vector<std::string> copied;
    // Left empty, there is no history record, and the total comes from the length of the copied
    // list.
    std::optional<hv::Run> newest;
    std::vector<std::string> names;
    // Taken from the record's new plus changed files, not from the names: 1000 + 200 gives 1200
    // though only 11 names are listed, two of which are in no current copy.
    uint64_t total;
  };
  std::vector<Case> cases = {
      {"three copied, all current",
       kBackup,
       {"Documents\\f1.txt", "documents\\F5.TXT", "Documents\\f3.txt"},
       backup_run(10, true, "E:\\", 2, 1),
       {"f5.txt", "f3.txt", "f1.txt"},
       3},
      {"the dir differs in A-Z case only",
       "e:\\ANN'S BACKUP",
       {"Documents\\f1.txt"},
       std::nullopt,
       {"f1.txt"},
       1},
      {"1,200 copied, 500 named",
       kBackup,
       {"Documents\\f0.txt", "Documents\\f1.txt", "Documents\\f2.txt", "Documents\\f3.txt",
        "Documents\\f4.txt", "Documents\\f5.txt", "Documents\\f6.txt", "Documents\\f7.txt",
        "Documents\\f8.txt", "Documents\\gone.txt", "Documents\\nowhere.txt"},
       backup_run(10, true, "E:\\", 1000, 200),
       {"f8.txt", "f7.txt", "f6.txt", "f5.txt", "f4.txt", "f3.txt", "f2.txt", "f1.txt"},
       1200},
      {"nothing copied", kBackup, {}, backup_run(10, true, "E:\\"), {}, 0},
      // With no record of what a backup into this folder copied, the newest files are listed,
      // and no count of copied files stands beside them.
      {"another backup folder's record",
       "E:\\Other",
       {"Documents\\f1.txt"},
       backup_run(10, true, "E:\\", 4, 6),
       {"f9.txt", "f8.txt", "f7.txt", "f6.txt", "f5.txt", "f4.txt", "f3.txt", "f2.txt"},
       0},
  };
  // The folder stays the same throughout, so only the two record files need resetting between
  // cases.
  for (const Case& c : cases) {
    (void)platform::machine().remove_file(history_path());
    (void)platform::machine().remove_file(recent_path());
    if (c.newest) append_history(*c.newest);
    write_recent(c.dir, c.copied);
    json reply = home();
    EXPECT_EQ(names(reply), c.names) << c.what;
    EXPECT_EQ(reply["recent_total"], c.total) << c.what;
  }
}

// Back at a folder after a backup into another: what its own last backup copied is listed,
// and counted.
TEST_F(HomeFilesTest, BackAtAFolderItsLastBackupsFiles) {
  hv::Run here = backup_run(100, true, "E:\\", 1, 1);
  here.place = kBackup;
  append_history(here);
  // The later write for the F: folder must not displace this list.
  write_recent(kBackup, {"Documents\\f1.txt", "Documents\\f3.txt"});
  hv::Run there = backup_run(200, true, "F:\\", 11, 0);
  there.place = "F:\\Ann's Backup";
  append_history(there);
  write_recent("F:\\Ann's Backup", {"Documents\\f9.txt"});
  json reply = home();
  EXPECT_EQ(names(reply), (std::vector<std::string>{"f3.txt", "f1.txt"}));
  // One new plus one changed file from the run at 100; the newer run on F: adds nothing.
  EXPECT_EQ(reply["recent_total"], 2);
  EXPECT_EQ(reply["latest"], 100);
}

TEST_F(HomeFilesTest, DamagedRecordsReadAsEmpty) {
  // Well-formed apart from the repeated key, which is enough for the whole history to count as
  // empty.
  ASSERT_TRUE(platform::replace_file(history_path(), "[{\"when\": 1, \"when\": 2}]"));
  ASSERT_TRUE(platform::replace_file(recent_path(), "{\"dir\": 5}"));
  json reply = home();
  EXPECT_EQ(reply["backups"], 0);
  EXPECT_TRUE(reply["latest"].is_null());
  // With no usable list of copied files, the newest eight are shown instead.
  EXPECT_EQ(reply["recent"].size(), 8u);
  EXPECT_EQ(reply["recent_total"], 0);
}

// Until an index is built the answer says so, and knows only what the history tells: one build is
// asked for, however often the page asks.
TEST_F(HomeFilesTest, BeforeAnIndexIsBuiltWhatNeedsOneIsNotKnown) {
  append_history(backup_run(500, true, "E:\\", 3, 0));
  append_history(backup_run(600, true, "F:\\"));
  // Calls home_files() directly, since home() would build the index first.
  json waiting = json::parse(home_files()->dump());
  // Null means not known yet, unlike the 0 given once the index is there.
  EXPECT_EQ(waiting, json::parse(R"({"backups": 1, "latest": 500, "files": null, "recent": [],
                                     "recent_total": null, "complete": false})"));
  EXPECT_EQ(home_files()->at("complete"), false);
  ASSERT_EQ(held_builds_.size(), 1u);
  // Runs the build on this thread, so the next answer already has the index.
  held_builds_[0]();
  json done = json::parse(home_files()->dump());
  EXPECT_EQ(done["files"], 11);
  // No record of what the last backup copied: the newest files, counted as none.
  EXPECT_EQ(done["recent_total"], 0);
  EXPECT_EQ(done["complete"], true);
}

TEST_F(HomeFilesTest, ErrorsOfTheBackupPlace) {
  pc_.machine().set_present('E', false);
  EXPECT_EQ(home_files().error(), "Backup is not plugged in.");
  // The drive is still absent here, so this also shows that having no place chosen is reported
  // ahead of a missing drive.
  ASSERT_TRUE(update_settings([](Settings& s) -> Result<void> {
    s.dest.reset();
    return {};
  }));
  EXPECT_EQ(home_files().error(), "Pick where the backup is kept first.");
}

}  // namespace
}  // namespace hv
