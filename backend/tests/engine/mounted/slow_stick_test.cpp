// A backup onto an exFAT stick that works but writes slowly, as USB 2 sticks do: what the page
// shows must move every few seconds until the run ends, also while the stick writes out what it
// was given, or the user takes a working stick for a dead one. Skips, saying why, where this
// machine cannot mount.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>

#include "engine/backup_run.h"
#include "jobs/app_state.h"
#include "platform/host/host_machine.h"
#include "records/history.h"
#include "testing/backup_runs.h"
#include "testing/env_guard.h"
#include "testing/host_tree.h"
#include "testing/mounted_volume.h"
#include "testing/own_host.h"
#include "testing/temp_pc.h"

namespace hv {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr char kDocs[] = "C:\\Users\\Ann\\Documents";
constexpr uint64_t kStickPace = 1'500'000;  // bytes a second
// 60 MB: 40 s of the stick's writing, several batches at its pace, short enough for the
// sanitizer builds; a flush of all of it at once left the page still for those 40 s.
// HV_SLOW_STICK_MB asks for more, as a first backup of a few hundred MB onto such a stick is.
constexpr int kFiles = 30;
constexpr size_t kFileSize = 2'000'000;

int files_to_back_up() {
  const char* mb = std::getenv("HV_SLOW_STICK_MB");
  int asked = mb ? std::atoi(mb) : 0;
  return asked > 0 ? std::max(kFiles, asked * 1'000'000 / int(kFileSize)) : kFiles;
}
// Generous, since the bytes are real: the longest the page may show nothing moving.
constexpr auto kMostStill = std::chrono::seconds(10);

// Watches what the page shows of the copying, polled from its start until the job ends: the
// longest time nothing of it moved.
Clock::duration longest_still(const AppState& state) {
  auto seen = [&] {
    Progress p = state.progress->copy();
    return std::make_tuple(p.title, p.done, p.current);
  };
  while (!std::get<0>(seen()).starts_with("Copying files")) {
    if (!state.job->copy().running) return Clock::duration::zero();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto last = seen();
  Clock::time_point moved = Clock::now();
  Clock::duration longest{};
  while (state.job->copy().running) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto now = seen();
    if (now == last) continue;
    longest = std::max(longest, Clock::now() - moved);
    last = now;
    moved = Clock::now();
  }
  return std::max(longest, Clock::now() - moved);
}

TEST(SlowStick, TheBackupMovesEveryFewSecondsUntilItFinishes) {
  if (auto why =
          testing::cannot_mount({"losetup", "mkfs.exfat", "mount.exfat-fuse", "fusermount"})) {
    GTEST_SKIP() << *why;
  }
  const int files = files_to_back_up();
  testing::FaultyStick stick;
  if (auto why =
          stick.mount(testing::FaultyStick::Kind::kExfat, testing::temp_folder("hv-slow-stick"),
                      HV_FAULT_FS, std::max<uint64_t>(128 << 20, 2 * files * kFileSize))) {
    GTEST_SKIP() << *why;
  }
  testing::TempPc pc(json{{"drives",
                           {{{"letter", "C"}, {"host", "C"}, {"kind", "fixed"}},
                            {{"letter", "E"},
                             {"host", stick.at()},
                             {"kind", "removable"},
                             {"label", "Backup"},
                             {"total", 64'000'000'000ULL},
                             {"free", 60'000'000'000ULL}}}},
                          {"known_folders", {{"RoamingAppData", "C:\\Roaming"}}}});
  testing::save_usb_place("pick", {"Documents"});
  for (int i = 0; i < files; ++i) {
    pc.write(std::string(kDocs) + "\\f" + std::to_string(i) + ".bin",
             testing::pattern(kFileSize, i));
  }
  stick.slow_down(kStickPace);

  AppState state = new_app_state();
  state.job->with([](Job& j) { j.running = true; });
  std::thread run([&] { run_backup(state, {}); });
  Clock::duration still = longest_still(state);
  run.join();

  Job job = state.job->copy();
  ASSERT_TRUE(job.result) << job.error.value_or("");
  EXPECT_EQ(load_history().at(0).message, "Finished");
  RecordProperty(
      "longest_still_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(still).count()));
  EXPECT_LE(still, kMostStill) << "nothing moved for "
                               << std::chrono::duration_cast<std::chrono::seconds>(still).count()
                               << " s";
  EXPECT_EQ(testing::tree_of(stick.at() + "/Ann's Backup/Documents", false).size(), size_t(files));
}

// On this PC, a stick that writes at 100 kB/s: each write the kernel hands it (a MB or more)
// takes it over ten seconds, so it completes nothing for longer than the watch waits for a
// device that stands still. It holds those writes meanwhile, and works: the run waits for it.
// The watch is given 10 s here in place of a minute, which such a stick takes the same way.
TEST(SlowStick, AStickThatCrawlsIsWaitedForWhileItHoldsWrites) {
  if (auto why =
          testing::cannot_mount({"losetup", "mkfs.exfat", "mount.exfat-fuse", "fusermount"})) {
    GTEST_SKIP() << *why;
  }
  testing::TempFolder dir("hv-crawling-stick");
  testing::FaultyStick stick;
  // Sparse: large enough for the room a backup keeps free on its drive, at no cost.
  if (auto why = stick.mount(testing::FaultyStick::Kind::kExfat, dir.path + "/media/stick",
                             HV_FAULT_FS, 1ull << 30)) {
    GTEST_SKIP() << *why;
  }
  const std::string home = dir.path + "/home/ann";
  testing::EnvGuard env;
  env.set_home(home);
  env.set("XDG_CONFIG_HOME", dir.path + "/config");
  constexpr int kCrawlFiles = 3;
  std::filesystem::create_directories(home + "/Documents");
  for (int i = 0; i < kCrawlFiles; ++i) {
    std::ofstream(home + "/Documents/f" + std::to_string(i) + ".bin", std::ios::binary)
        << testing::pattern(1'000'000, i);
  }
  auto host = std::make_unique<platform::HostMachine>(testing::own_host_options(dir.path));
  const std::string root = host->windows_path(stick.at());
  ASSERT_EQ(root.size(), 3u) << root;
  platform::ScopedMachine installed(std::move(host));
  testing::save_usb_place("pick", {"Documents"},
                          Dest{root, PlaceKind::kRemovable, "Stick", "Backup"});
  stick.slow_down(100'000);

  BackupOptions options;
  options.no_answer_ms = 10'000;
  hv::Run run = testing::back_up(options);
  EXPECT_EQ(run.message, "Finished");
  EXPECT_EQ(testing::tree_of(stick.at() + "/Backup/Documents", false).size(), size_t(kCrawlFiles));
}

}  // namespace
}  // namespace hv
