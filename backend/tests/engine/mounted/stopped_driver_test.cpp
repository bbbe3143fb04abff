// A backup and a restore on an exFAT stick mounted through FUSE, as a Linux PC mounts one, whose
// driver stops in the middle of the copy: the job ends failed with its own text once nothing has
// moved on the stick for its limit, its status answers at once throughout, and once the driver
// goes on again the stick (or the restore's folder) holds whole copies only, and the next run
// makes everything whole. The same for an ext4 stick whose disk hangs with writes in flight
// (the kernel still answers looks from memory), and for a backed-up folder on a stopped stick.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/backup_folder_lock.h"
#include "engine/backup_run.h"
#include "engine/file_outcome.h"
#include "engine/restore_run.h"
#include "engine/search_index.h"
#include "jobs/job_control.h"
#include "places/skip_rules.h"
#include "platform/host/host_machine.h"
#include "records/settings_file.h"
#include "shell/block_return.h"
#include "shell/bridge_session.h"
#include "testing/env_guard.h"
#include "testing/mounted_volume.h"
#include "testing/own_host.h"

// Under a sanitizer the heap is its allocator's, and is counted there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HV_OWN_ALLOCATOR
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HV_OWN_ALLOCATOR
#endif
#endif
#ifdef HV_OWN_ALLOCATOR
// The sanitizers' runtimes give it (not every compiler ships its header).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace hv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The watch's limit here, in place of the minute a user's run is given.
constexpr int64_t kQuietMs = 5'000;
// Generous: the quiet limit and the looks at the stick, on a busy machine.
constexpr auto kEndsWithin = std::chrono::seconds(60);
// Whatever the job does, its status is read at once.
constexpr auto kStatusWithin = std::chrono::seconds(1);
// Each call of the page, asked through the bridge while the run hangs, answers within a second
// on an idle machine; generous for a busy one, where without the mends it waits for the hang.
constexpr auto kPageWithin = std::chrono::seconds(5);
// How often the page's calls are asked meanwhile, as the page asks them.
constexpr auto kPageAsksEvery = std::chrono::seconds(2);
constexpr int kFiles = 60;
constexpr size_t kFileBytes = 1 << 20;
// Hangs in a row in one program; the first warms up what it keeps for good (its caches, the
// allocator's arenas).
constexpr int kHangCycles = 4;
constexpr int kWarmUpCycles = 1;
// What the hangs after the warm-up may add to the heap in use, all told: the caches' bounded
// growth (the names of each run's new folders) and the allocator's books of its new arenas. A
// run's state kept per hang, or one thread's MB copy buffer, goes past it.
constexpr size_t kHeapSlack = 512 << 10;
// The same for the memory resident: the few hundred kB each arena keeps. Kept by the allocator,
// the MBs of a hang's threads add several MB a hang.
constexpr size_t kResidentSlack = 12 << 20;
const fs::file_time_type kFirstVersion = fs::file_time_type::clock::now() - std::chrono::hours(24);

std::string host_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each file's bytes in one version: its name and the version, repeated to kFileBytes.
std::string file_bytes(int n, char version) {
  std::string unit = "file " + std::to_string(n) + " version " + version + "\n";
  std::string bytes;
  while (bytes.size() < kFileBytes) bytes += unit;
  bytes.resize(kFileBytes);
  return bytes;
}

// The version each file "file N.bin" under `dir` holds whole, by relative path ("torn" for
// one it does not), leaving out partial copies.
std::map<std::string, std::string> versions_in(const fs::path& dir) {
  std::map<std::string, std::string> versions;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    if (!e.is_regular_file() || rel.ends_with(".holvanta-copy")) continue;
    std::string bytes = host_read(e.path());
    int n = std::stoi(e.path().filename().string().substr(5));
    versions[rel] = bytes == file_bytes(n, 'a') ? "a" : bytes == file_bytes(n, 'b') ? "b" : "torn";
  }
  return versions;
}

// The heap in use (bytes handed out and not had back) and the process's anonymous memory
// resident. Under a sanitizer the heap is its allocator's count, and the memory resident is not
// taken: its quarantine keeps freed memory by design.
struct MemoryUse {
  size_t heap = 0;
  std::optional<size_t> resident;
};

MemoryUse memory_use() {
  MemoryUse use;
#ifdef HV_OWN_ALLOCATOR
  use.heap = __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 info = mallinfo2();
  use.heap = info.uordblks + info.hblkhd;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("RssAnon:")) use.resident = std::stoull(line.substr(8)) * 1024;
  }
#endif
  return use;
}

class StoppedDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::cannot_mount(testing::fuse_volume_tools())) GTEST_SKIP() << *why;
    folder_ = std::make_unique<testing::TempFolder>("stopped-driver");
    dir_ = folder_->path;
    // Large enough for the room a backup keeps free on its drive; sparse, so it costs nothing.
    if (auto why =
            stick_.mount(testing::FuseVolume::Kind::kExfat, dir_ + "/media/stick", 1ull << 30)) {
      GTEST_SKIP() << *why;
    }
    home_ = dir_ + "/home/ann";
    env_.set_home(home_);
    env_.set("XDG_CONFIG_HOME", dir_ + "/config");
    write_files('a');
    platform::HostOptions options = testing::own_host_options(dir_);
    options.volume_limit = std::chrono::seconds(2);
    auto host = std::make_unique<platform::HostMachine>(options);
    root_ = host->windows_path(stick_.at());
    dir_path_ = host->windows_path(dir_);
    ASSERT_EQ(root_.size(), 3u) << root_;
    installed_.emplace(std::move(host));
    ASSERT_TRUE(update_settings([&](Settings& s) -> Result<void> {
      s.dest = Dest{root_, PlaceKind::kRemovable, "Stick", "Backup"};
      return {};
    }));
  }

  void TearDown() override {
    stick_.continue_driver();
    disk_.answer_again();
  }

  // The backup place moved to the folder `rel` below the test's folder.
  void place_in(const std::string& rel) {
    fs::create_directories(dir_ + "/" + rel);
    std::string root = dir_path_ + "\\" + rel;
    std::replace(root.begin(), root.end(), '/', '\\');
    ASSERT_TRUE(update_settings([&](Settings& s) -> Result<void> {
      s.dest = Dest{root, PlaceKind::kFolder, "Place", "Backup"};
      return {};
    }));
  }

  // A backup with `options` and the watch's limit kQuietMs, started.
  AppState start_backup(BackupOptions options = {}) {
    AppState state = new_app_state();
    options.no_answer_ms = kQuietMs;
    EXPECT_TRUE(start_backup_job(
        state, [options](const AppState& job) { run_backup(job, {}, options); },
        history_failure_hook(RunKind::kBackup)));
    return state;
  }

  // Each version an hour after the one before, so a backup tells them apart on any drive.
  void write_files(char version) {
    fs::create_directories(home_ / "Documents");
    for (int i = 0; i < kFiles; ++i) {
      fs::path file = home_ / "Documents" / ("file " + std::to_string(i) + ".bin");
      std::ofstream(file, std::ios::binary | std::ios::trunc) << file_bytes(i, version);
      fs::last_write_time(file, kFirstVersion + std::chrono::hours(version - 'a'));
    }
  }

  void back_up_whole() {
    AppState state = new_app_state();
    ASSERT_TRUE(start_backup_job(
        state, [](const AppState& job) { run_backup(job, {}); },
        history_failure_hook(RunKind::kBackup)));
    Job job = ended(state);
    ASSERT_TRUE(job.result) << job.error.value_or("");
  }

  // The job, polled through its status until it has ended, each status read at once.
  Job ended(const AppState& state, Clock::duration within = std::chrono::minutes(5)) {
    auto give_up = Clock::now() + within;
    while (Clock::now() < give_up) {
      auto asked = Clock::now();
      nlohmann::ordered_json status = job_status(state);
      EXPECT_LT(Clock::now() - asked, kStatusWithin) << "job_status waited on the stick";
      if (status["job"]["running"] == false) return state.job->copy();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the job did not end";
    return state.job->copy();
  }

  // The backup with the watch's limit kQuietMs, started as the page's job of `session`.
  static void start_backup_in(testing::BridgeSession& session) {
    BackupOptions options;
    options.no_answer_ms = kQuietMs;
    ASSERT_TRUE(start_backup_job(
        session.state(), [options](const AppState& job) { run_backup(job, {}, options); },
        history_failure_hook(RunKind::kBackup)));
  }

  // The page's job, polled until it has ended; every kPageAsksEvery each call the page makes is
  // asked side by side, and each answers within kPageWithin. A call that does not is waited for
  // when the test ends, the session's own patience bounding it.
  static Job ended_asking_page(testing::BridgeSession& session, Clock::duration within) {
    using nlohmann::json;
    const std::vector<std::pair<std::string, json>> calls = {
        {"job_status", json::object()},
        {"pause_job", {{"on", false}}},
        {"history", json::object()},
        {"overview", json::object()},
        {"home_files", json::object()},
        {"find_files", {{"query", "file"}}},
        {"find_folders", {{"query", "Photos"}}},
        {"data_report", {{"force", false}}},
        {"drives", json::object()}};
    std::vector<std::future<json>> going;
    auto give_up = Clock::now() + within;
    int rounds = 0;
    while (Clock::now() < give_up && session.state().job->copy().running) {
      auto asked = Clock::now();
      size_t first = going.size();
      for (const auto& call : calls) {
        going.push_back(std::async(std::launch::async, [&session, call] {
          return session.invoke(call.first, call.second);
        }));
      }
      for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(going[first + i].wait_until(asked + kPageWithin), std::future_status::ready)
            << calls[i].first << " waited on the hang";
      }
      ++rounds;
      std::this_thread::sleep_until(asked + kPageAsksEvery);
    }
    EXPECT_GT(rounds, 1);
    Job job = session.state().job->copy();
    EXPECT_FALSE(job.running) << "the job did not end";
    return job;
  }

  // Once the run given up on wakes, it stops and lets go of the backup folder's lock.
  void until_let_go(const fs::path& backup) {
    const fs::path lock = backup / std::string(kBackupLockName);
    auto give_up = Clock::now() + std::chrono::minutes(2);
    while (fs::exists(lock) && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(fs::exists(lock)) << "the run given up on kept its lock";
    // The file goes first, then the folder is let go in this process.
    while (backup_folder_locks_held() != 0 && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(backup_folder_locks_held(), 0u);
  }

  // The process's threads but libusb's event thread, which the first look for phones starts and
  // which lives as long as the process.
  static size_t threads() {
    size_t n = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name != "libusb_event") ++n;
    }
    return n;
  }

  // Once the drive answers again, every thread left on it ends: a hang leaves nothing behind.
  static void until_threads_back(size_t before) {
    auto give_up = Clock::now() + std::chrono::minutes(2);
    while (threads() > before && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LE(threads(), before) << "threads left behind after the drive woke";
  }

  // Once the job's copying has begun and before it ends, the stick's driver stops: the job's
  // end, and how long after the stop it came.
  std::pair<Job, Clock::duration> stopped_midway(const AppState& state) {
    auto give_up = Clock::now() + std::chrono::minutes(2);
    while (Clock::now() < give_up) {
      Progress p = state.progress->copy();
      if (p.bytes && p.done > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Progress at_stop = state.progress->copy();
    EXPECT_TRUE(at_stop.bytes && at_stop.done > 0 && at_stop.done < at_stop.total)
        << "the copy was not under way: " << at_stop.done << " of " << at_stop.total;
    EXPECT_TRUE(stick_.stop_driver());
    auto stopped = Clock::now();
    Job job = ended(state, kEndsWithin);
    return {job, Clock::now() - stopped};
  }

  testing::FaultyStick disk_;  // mounted by the tests that use it
  std::unique_ptr<testing::TempFolder> folder_;
  std::string dir_;
  testing::FuseVolume stick_;
  fs::path home_;
  testing::EnvGuard env_;
  std::optional<platform::ScopedMachine> installed_;
  std::string root_;
  std::string dir_path_;  // dir_ as the program names it
};

TEST_F(StoppedDriver, ABackupEndsFailedAndTheStickKeepsWholeCopies) {
  back_up_whole();
  write_files('b');
  size_t before = threads();
  AppState state = start_backup();
  auto [job, took] = stopped_midway(state);
  EXPECT_FALSE(job.running);
  EXPECT_EQ(job.error.value_or("(none)"), kDriveNoAnswerText);
  std::cout << "backup: ended " << std::chrono::duration<double>(took).count()
            << " s after the driver stopped\n";

  // The run given up on still waits on the stick: a new backup or restore there is told so,
  // without a look at the stick that would only wait on it too.
  const std::string waiting = "The last backup to " + platform::path_as_shown(root_ + "Backup") +
                              " is still waiting for the drive. Unplug it and plug it in again, "
                              "or restart Holvanta Backup.";
  AppState again = start_backup();
  EXPECT_EQ(ended(again, std::chrono::seconds(30)).error.value_or("(none)"), waiting);
  AppState restore = new_app_state();
  ASSERT_TRUE(start_restore_job(restore, [&](const AppState& job) {
    run_restore(job, root_ + "Backup\\Documents", "Documents", dir_path_ + "\\restored", kQuietMs);
  }));
  EXPECT_EQ(ended(restore, std::chrono::seconds(30)).error.value_or("(none)"), waiting);

  ASSERT_TRUE(stick_.continue_driver());
  until_let_go(stick_.at() + "/Backup");
  until_threads_back(before);
  // Each copy is one version or the other, whole.
  const fs::path copies = stick_.at() + "/Backup/Documents";
  for (const auto& [rel, version] : versions_in(copies)) EXPECT_NE(version, "torn") << rel;
  back_up_whole();
  EXPECT_EQ(versions_in(copies), versions_in(home_ / "Documents"));
}

// Once a hang outlasts the pace of the lock's refresh, a refresh is always stuck on the stick
// beside the run, and the page's looks are left behind there too. When the stick wakes, the run
// given up on still removes its lock, and the stuck refresh leaves no file of its own behind.
TEST_F(StoppedDriver, ARunGivenUpWithItsLockRefreshStuckRemovesItsLockOnceTheStickWakes) {
  back_up_whole();
  write_files('b');
  size_t before = threads();
  // A refresh begins every half second, so one is stuck well before the run is given up.
  BackupOptions options;
  options.lock_refresh.every_ms = 500;
  options.lock_refresh.limit_ms = 500;
  AppState state = start_backup(options);
  Job job = stopped_midway(state).first;
  EXPECT_EQ(job.error.value_or("(none)"), kDriveNoAnswerText);
  // A look of the page, given up on by its time limit and left behind on the stick.
  EXPECT_FALSE(platform::volumes().disk_space(root_));

  ASSERT_TRUE(stick_.continue_driver());
  const fs::path backup = stick_.at() + "/Backup";
  until_let_go(backup);
  auto lock_files = [&] {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(backup)) {
      std::string name = e.path().filename().string();
      if (name.starts_with(kBackupLockName)) found.push_back(name);
    }
    return found;
  };
  auto give_up = Clock::now() + std::chrono::minutes(2);
  while (!lock_files().empty() && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(lock_files(), std::vector<std::string>{});
  until_threads_back(before);
}

TEST_F(StoppedDriver, ARestoreEndsFailedWithItsOwnTextAndLeavesWholeFiles) {
  back_up_whole();
  // Mounted again, so the restore reads the stick itself rather than what the kernel kept of
  // the backup's writes.
  stick_.unmount();
  ASSERT_EQ(stick_.mount_again(), std::nullopt);
  size_t before = threads();
  const std::string item = root_ + "Backup\\Documents";
  const fs::path into = dir_ + "/restored";
  const std::string into_path = dir_path_ + "\\restored";
  AppState state = new_app_state();
  ASSERT_TRUE(start_restore_job(state, [&](const AppState& job) {
    run_restore(job, item, "Documents", into_path, kQuietMs);
  }));
  auto [job, took] = stopped_midway(state);
  EXPECT_FALSE(job.running);
  EXPECT_EQ(job.error.value_or("(none)"), kRestoreNoAnswerText);
  std::cout << "restore: ended " << std::chrono::duration<double>(took).count()
            << " s after the driver stopped\n";

  ASSERT_TRUE(stick_.continue_driver());
  until_let_go(stick_.at() + "/Backup");
  until_threads_back(before);
  // The files it brought back are whole.
  ASSERT_EQ(std::distance(fs::directory_iterator(into), fs::directory_iterator()), 1);
  for (const auto& [rel, version] : versions_in(fs::directory_iterator(into)->path())) {
    EXPECT_EQ(version, "a") << rel;
  }
  AppState again = new_app_state();
  ASSERT_TRUE(start_restore_job(again, [&](const AppState& job) {
    run_restore(job, item, "Documents", into_path, kQuietMs);
  }));
  Job second = ended(again);
  ASSERT_TRUE(second.result) << second.error.value_or("");
  std::string dest = (*second.result)["dest"];
  EXPECT_EQ(versions_in(into / dest.substr(dest.rfind('\\') + 1)),
            versions_in(home_ / "Documents"));
}

// The kernel answers looks at an ext4 stick from memory while its disk hangs with writes in
// flight: what ends the run is the device holding requests it never completes.
TEST_F(StoppedDriver, ABackupOntoAnExt4StickWhoseDiskHangsEndsFailed) {
  if (auto why = testing::cannot_mount({"losetup", "mkfs.ext4"})) GTEST_SKIP() << *why;
  if (auto why =
          disk_.mount(testing::FaultyStick::Kind::kExt4, dir_ + "/ext4", HV_FAULT_FS, 1ull << 30)) {
    GTEST_SKIP() << *why;
  }
  place_in("ext4/at");
  back_up_whole();
  write_files('b');
  size_t before = threads();
  std::optional<testing::BridgeSession> page(std::in_place);
  start_backup_in(*page);
  auto give_up = Clock::now() + std::chrono::minutes(2);
  while (Clock::now() < give_up && page->state().progress->copy().done == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  disk_.hang();
  auto hung = Clock::now();
  // The device may hold a request this long and still count as working.
  Job job = ended_asking_page(*page,
                              std::chrono::milliseconds(platform::kLongestRequestMs) + kEndsWithin);
  auto took = Clock::now() - hung;
  EXPECT_EQ(job.error.value_or("(none)"), kDriveNoAnswerText);
  std::cout << "ext4 backup: ended " << std::chrono::duration<double>(took).count()
            << " s after the disk hung\n";

  disk_.answer_again();
  page.reset();
  until_let_go(disk_.at() + "/Backup");
  until_threads_back(before);
  back_up_whole();
  EXPECT_EQ(versions_in(disk_.at() + "/Backup/Documents"), versions_in(home_ / "Documents"));
}

// A folder backed up from a stick whose driver stops: the run ends failed, naming the folder.
TEST_F(StoppedDriver, ABackupOfAFolderOnAStoppedStickEndsFailedNamingIt) {
  place_in("place");
  const fs::path photos = stick_.at() + "/Photos";
  fs::create_directories(photos);
  std::ofstream(photos / "file 1.bin", std::ios::binary) << file_bytes(1, 'a');
  const std::string folder = dir_path_ + "\\media\\stick\\at\\Photos";
  ASSERT_TRUE(update_settings([&](Settings& s) -> Result<void> {
    s.extra = {folder};
    return {};
  }));
  back_up_whole();
  size_t before = threads();
  std::optional<testing::BridgeSession> page(std::in_place);
  ASSERT_TRUE(stick_.stop_driver());
  auto stopped = Clock::now();
  start_backup_in(*page);
  Job job = ended_asking_page(*page, kEndsWithin);
  auto took = Clock::now() - stopped;
  EXPECT_EQ(job.error.value_or("(none)"), backup_folder_no_answer_text(folder));
  EXPECT_NE(job.error.value_or("").find(platform::path_as_shown(folder)), std::string::npos);
  std::cout << "source: ended " << std::chrono::duration<double>(took).count()
            << " s after the driver stopped\n";

  ASSERT_TRUE(stick_.continue_driver());
  page.reset();
  until_let_go(dir_ + "/place/Backup");
  // The page's walks left on the stick end too, before the machine they use goes.
  until_threads_back(before);
  back_up_whole();
  EXPECT_EQ(versions_in(dir_ + "/place/Backup/Documents"), versions_in(home_ / "Documents"));
}

// A program whose stick hangs again and again, its page asking throughout: each time the stick
// wakes, the threads the hang took end, and the memory they took comes back to the allocator
// and from it to the system.
TEST_F(StoppedDriver, HangsInARowLeaveNoMemoryOrThreadsBehind) {
  give_large_blocks_back();  // as the program does at its start
  back_up_whole();
  testing::BridgeSession page;
  const size_t before = threads();
  MemoryUse warm, last;
  for (int cycle = 0; cycle < kHangCycles; ++cycle) {
    write_files(static_cast<char>('b' + cycle));
    start_backup_in(page);
    auto give_up = Clock::now() + std::chrono::minutes(2);
    while (Clock::now() < give_up && page.state().progress->copy().done == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(stick_.stop_driver());
    EXPECT_EQ(ended_asking_page(page, kEndsWithin).error.value_or("(none)"), kDriveNoAnswerText);
    ASSERT_TRUE(stick_.continue_driver());
    until_let_go(stick_.at() + "/Backup");
    EXPECT_TRUE(wait_for_index_builds(std::chrono::minutes(1)));
    until_threads_back(before);
    last = memory_use();
    if (cycle == kWarmUpCycles - 1) warm = last;
    std::cout << "after hang " << cycle + 1 << ": heap in use " << last.heap / 1024 << " kB";
    if (last.resident) std::cout << ", resident " << *last.resident / 1024 << " kB";
    std::cout << "\n";
  }
  EXPECT_LE(last.heap, warm.heap + kHeapSlack);
  if (last.resident && warm.resident) {
    EXPECT_LE(*last.resident, *warm.resident + kResidentSlack);
  }
}

}  // namespace
}  // namespace hv
