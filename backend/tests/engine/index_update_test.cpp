#include "engine/index_update.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "caches/caches.h"
#include "engine/file_time.h"
#include "engine/older_copies.h"
#include "engine/search_index.h"
#include "platform/files.h"
#include "records/history.h"
#include "records/settings_file.h"
#include "testing/backup_runs.h"
#include "testing/mounted_volume.h"
#include "testing/temp_pc.h"

namespace hv {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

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

// The index a build makes of the backup folder now.
std::shared_ptr<const SearchIndex> built_now() {
  return build_search_index(kBackup, backup_sources(load_settings()));
}

// The updates of the index after runs, held until the test lets them run on its own thread.
class HeldUpdates {
 public:
  HeldUpdates()
      : previous_(set_index_update_runner([this](std::function<void()> work) {
          std::lock_guard lock(mu_);
          held_.push_back(std::move(work));
        })) {}
  ~HeldUpdates() {
    run();
    set_index_update_runner(std::move(previous_));
  }
  size_t held() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  void run() {
    std::vector<std::function<void()>> held;
    {
      std::lock_guard lock(mu_);
      held.swap(held_);
    }
    for (auto& work : held) work();
  }

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> held_;
  IndexUpdateRunner previous_;
};

class IndexUpdateTest : public ::testing::Test {
 protected:
  IndexUpdateTest()
      : pc_(json::parse(R"({"drives": [
            {"letter": "C", "host": "C", "kind": "fixed", "label": "Windows"},
            {"letter": "E", "host": "E", "kind": "removable", "label": "Backup", "total": null,
             "fat_times": true}],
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

  // Lets the held updates run while the backup folder is out of reach, so they can only have
  // made the index from what the runs noted; then puts the folder back.
  void run_updates_blind(HeldUpdates& updates) {
    const fs::path folder = pc_.host(kBackup), away = folder.string() + " (away)";
    fs::rename(folder, away);
    updates.run();
    fs::rename(away, folder);
  }

  testing::TempPc pc_;
  IndexBuildStarter old_starter_;
  int builds_asked_ = 0;
};

// Each backup hands its changes on: the index after it is made from them alone, once its job
// has ended, and holds what a build of the folder then finds.
TEST_F(IndexUpdateTest, TheIndexAfterEachBackupIsWhatABuildFinds) {
  testing::save_usb_place("pick", {"Documents"});
  const std::string docs = std::string(kDocs) + "\\";
  pc_.write(docs + "change.txt", "first");
  pc_.write(docs + "gone.txt", "gone");
  pc_.write(docs + "Sub\\keep.txt", "keep");
  pc_.write(docs + "Sub\\Deep\\deep.txt", "deep");
  pc_.write(docs + "Emptied\\only.txt", "only");

  HeldUpdates updates;
  hv::Run first = testing::back_up();  // into a folder that was not there
  ASSERT_EQ(first.files_new, 5u);
  ASSERT_EQ(updates.held(), 1u);
  // The job has ended; its index is on its way, and nothing builds one of its own meanwhile.
  EXPECT_EQ(find("keep")["complete"], false);
  run_updates_blind(updates);
  EXPECT_EQ(find("keep")["complete"], true);
  EXPECT_EQ(entries_of(**search_index_at_hand()), entries_of(*built_now()));

  pc_.write(docs + "change.txt", "second, longer");
  fs::remove(pc_.host(docs + "gone.txt"));
  fs::remove_all(pc_.host(docs + "Emptied"));
  pc_.write(docs + "Sub\\new.bin", "new");
  pc_.write(docs + "New folder\\n.txt", "n");
  hv::Run second = testing::back_up();
  ASSERT_EQ(second.files_new, 2u);
  ASSERT_EQ(second.files_changed, 1u);
  ASSERT_FALSE(pc_.exists(std::string(kBackup) + "\\Documents\\Emptied"));
  run_updates_blind(updates);

  json changed = find("change")["files"][0];
  ASSERT_EQ(changed["versions"].size(), 2u) << changed;
  EXPECT_EQ(changed["versions"][0]["size"], 14);
  EXPECT_EQ(changed["versions"][1]["size"], 5);
  EXPECT_EQ(find("only")["files"][0]["in_latest"], false);
  EXPECT_EQ(entries_of(**search_index_at_hand()), entries_of(*built_now()));
  EXPECT_EQ(builds_asked_, 0);
}

TEST_F(IndexUpdateTest, SetsRemovedToMakeRoomLeaveTheIndex) {
  // A small drive, so the second run must remove the oldest set to make room.
  testing::Tmpfs drive(pc_.host("E:\\"));
  if (auto why = drive.mount(100ull << 20)) GTEST_SKIP() << *why;
  testing::save_usb_place("pick", {"Documents"});
  const std::string docs = std::string(kDocs) + "\\";
  const std::string sets = std::string(kBackup) + "\\Older copies\\";
  pc_.write(sets + "2024-01-01 09.00 AM\\Documents\\ancient.txt", std::string(20u << 20, 'a'));
  pc_.write(sets + "2024-01-02 09.00 AM\\Documents\\filler.bin", std::string(50u << 20, 'f'));
  pc_.write(docs + "change.txt", "first");
  testing::back_up();
  // Into a folder that was there, with no index yet: the run left the index to a build.
  ASSERT_TRUE(search_index());
  ASSERT_EQ(find("ancient")["total"], 1);

  pc_.write(docs + "change.txt", "second, longer");
  pc_.write(docs + "new.bin", std::string(25u << 20, 'n'));
  testing::back_up();
  ASSERT_EQ(list_older_copies(kBackup).size(), 2u) << "the oldest set was not removed";
  search_index_slot().wait_while_coming();
  EXPECT_EQ(find("ancient")["total"], 0);
  EXPECT_EQ(entries_of(**search_index_at_hand()), entries_of(*built_now()));
  EXPECT_EQ(builds_asked_, 0);
}

// Where a run's changes do not tell the index, none is on its way once its job has ended: the
// next request builds one.
TEST_F(IndexUpdateTest, RunsWhoseChangesDoNotTellLeaveTheIndexToABuild) {
  testing::save_usb_place("pick", {"Documents"});
  const std::string docs = std::string(kDocs) + "\\";
  auto back_up = [](const PhoneStep& phones) {
    AppState state = new_app_state();
    state.job->with([](Job& j) { j.running = true; });
    run_backup(state, phones);
    EXPECT_TRUE(state.job->copy().result);
  };
  auto phone_copy = [](const std::string&, const AppState&) {
    PhoneRun photos;
    photos.files = 1;
    return std::vector<PhoneRun>{photos};
  };
  struct Case {
    const char* what;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"a first backup into a folder there already, with no index yet",
       [&] {
         pc_.write(std::string(kBackup) + "\\Documents\\there.txt", "there");
         back_up({});
       }},
      {"a run that copied a phone's photos", [&] { back_up(phone_copy); }},
      {"a run whose copy's time the drive could not hold",
       [&] {
         pc_.write(docs + "old.txt", "from 1975");
         const struct timespec times[2] = {{157'766'400, 0}, {157'766'400, 0}};  // 1975-01-01
         ASSERT_EQ(::utimensat(AT_FDCWD, pc_.host(docs + "old.txt").c_str(), times, 0), 0);
         back_up({});
       }},
  };
  pc_.write(docs + "a.txt", "a");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each starts from an index of the folder as it is.
    if (pc_.exists(kBackup)) {
      ASSERT_TRUE(search_index());
    }
    builds_asked_ = 0;
    set_index_build_starter([this](std::function<void()>) { ++builds_asked_; });
    c.run();
    EXPECT_FALSE(search_index_slot().coming());
    EXPECT_EQ(find("a.txt")["complete"], false);
    EXPECT_EQ(builds_asked_, 1);
  }
}

// A run's changes, as a folder's before and after: the index of the one with the changes
// noted against what a build finds of the other.
TEST_F(IndexUpdateTest, ChangesMadeAlongsideCaseTwinsAndSetsOfTheSameMinute) {
  testing::save_usb_place("pick", {"Documents"});
  const std::string backup = std::string(kBackup) + "\\";
  const std::string set = backup + "Older copies\\2024-02-01 09.00 AM";
  pc_.write(backup + "Documents\\Report.txt", "one");
  pc_.write(set + "\\Documents\\Report.txt", "older");
  pc_.write(backup + "Documents\\other.txt", "other");
  pc_.write(backup + "Older copies\\2024-01-01 09.00 AM\\Documents\\REPORT.txt", "old");
  pc_.write(backup + "Music\\Song.mp3", "one");
  std::ofstream(pc_.host(backup + "Music") + "/SONG.mp3") << "twin";
  auto before = *search_index();
  using Kind = FileChange::Kind;
  std::vector<FileChange> changes;

  // A second run of the set's minute moves the report beside its older copy, numbered, and
  // copies a new one in another case; the other file goes; the twins of an unchanged folder
  // stay as they are.
  auto move = [&](const std::string& rel) {
    auto moved = move_to_older_copies(kBackup, rel, "2024-02-01 09.00 AM");
    EXPECT_TRUE(moved) << rel;
    changes.push_back({Kind::kMoved, rel, moved ? *moved : "", 0, 0});
  };
  move("Documents\\Report.txt");
  ASSERT_EQ(changes.back().to, "Documents\\Report (2).txt");
  pc_.write(backup + "Documents\\report.TXT", "two");
  auto written = platform::files().metadata(backup + "Documents\\report.TXT", false);
  ASSERT_TRUE(written);
  changes.push_back(
      {Kind::kCopied, "Documents\\report.TXT", "", 3, filetime_to_ms(written->last_write) / 1000});
  move("Documents\\other.txt");
  ChangeFeed feed = [&](const auto& take) {
    for (const FileChange& c : changes) take(c);
  };
  auto after = index_after_changes(*before, backup_sources(load_settings()), feed, {set, {}});
  ASSERT_TRUE(after);
  EXPECT_EQ(entries_of(*after), entries_of(*built_now()));
  EXPECT_EQ(after->built_ms(), before->built_ms());

  // What only a walk tells: which of two twins a move took, and the order of twins in one root.
  struct Case {
    const char* what;
    FileChange change;
  };
  const Case untold[] = {
      {"a move of a file of which twins stand, neither of its name",
       {Kind::kMoved, "Music\\song.mp3", "Music\\song.mp3", 0, 0}},
      {"a copy named beside its twin", {Kind::kCopied, "Music\\song.MP3", "", 1, 1}},
      {"a copy moved beside its twin in the set",
       {Kind::kMoved, "Documents\\report.TXT", "Documents\\REPORT.txt", 0, 0}},
  };
  for (const Case& c : untold) {
    ChangeFeed one = [&](const auto& take) { take(c.change); };
    EXPECT_FALSE(index_after_changes(*after, {}, one, {set, {}})) << c.what;
  }
  ChangeFeed twice = [&](const auto& take) {
    take({Kind::kCopied, "Documents\\new.txt", "", 1, 1});
    take({Kind::kCopied, "Documents\\NEW.txt", "", 1, 1});
  };
  EXPECT_FALSE(index_after_changes(*after, {}, twice, {set, {}})) << "twins copied in one run";
}

// A phone copy reads its phone's folder again; the rest of the index stays as it was.
TEST_F(IndexUpdateTest, APhoneCopyKeepsTheIndexOfItsFolderCurrent) {
  testing::save_usb_place("pick", {"Documents"});
  const std::string backup = std::string(kBackup) + "\\";
  pc_.write(backup + "Documents\\a.txt", "a");
  pc_.write(backup + "Phones\\Ann's phone\\IMG_1.jpg", "p1");
  pc_.write(backup + "Phones\\Ann's phone\\gone.jpg", "p");
  ASSERT_TRUE(search_index());
  fs::remove(pc_.host(backup + "Phones\\Ann's phone\\gone.jpg"));
  pc_.write(backup + "Phones\\Ann's phone\\2024\\IMG_2.jpg", "p2");
  ASSERT_TRUE(
      keep_search_index_current(kBackup, backup_sources(load_settings()), {"Phones"}, false));
  EXPECT_EQ(entries_of(**search_index_at_hand()), entries_of(*built_now()));
}

// The job ends when its backup is done, while its index is still being made: a page that asks
// meanwhile is told the search is not ready, and no build starts beside the update.
TEST_F(IndexUpdateTest, TheJobEndsWhileItsIndexIsStillBeingMade) {
  testing::save_usb_place("pick", {"Documents"});
  pc_.write(std::string(kDocs) + "\\a.txt", "a");
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::vector<std::thread> blocked;
  IndexUpdateRunner previous = set_index_update_runner([&](std::function<void()> work) {
    blocked.emplace_back([open, work = std::move(work)] {
      open.wait();
      work();
    });
  });
  AppState state = new_app_state();
  state.job->with([](Job& j) { j.running = true; });
  std::thread job([&] { run_backup(state); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (state.job->copy().running && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Job ended = state.job->copy();
  EXPECT_FALSE(ended.running) << "the job waited for its index";
  EXPECT_TRUE(ended.result);
  EXPECT_TRUE(search_index_slot().coming());
  EXPECT_EQ(find("a.txt")["complete"], false);

  gate.set_value();
  job.join();
  for (std::thread& t : blocked) t.join();
  set_index_update_runner(std::move(previous));
  EXPECT_EQ(find("a.txt")["total"], 1);
  EXPECT_EQ(builds_asked_, 0);
}

}  // namespace
}  // namespace hv
