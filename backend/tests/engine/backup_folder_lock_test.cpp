#include "engine/backup_folder_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "jobs/job_control.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "testing/temp_pc.h"
#include "testing/time_limit.h"

namespace hv {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr char kBackup[] = "E:\\Ann's Backup";
constexpr char kLock[] = "E:\\Ann's Backup\\.holvanta-lock";

using testing::ended_process;
using testing::eventually;

std::string lock_json(const LockHolder& holder) { return dump_compact(to_json(holder)); }

// Ann's PC as a described machine of its own id and boot; its processes are this host's.
class LockTest : public ::testing::Test {
 protected:
  LockTest() : pc_(json{{"machine_id", "ann-machine"}, {"boot_id", "ann-boot"}}) {
    pc_.mkdir(kBackup);
  }

  // A holder of this machine: the process `pid`, as started now.
  LockHolder here(uint32_t pid) {
    return {.host = "ANN-PC",
            .pid = pid,
            .machine = "ann-machine",
            .boot = "ann-boot",
            .started = platform::desktop().process_start(pid)};
  }

  // The lock file as if its holder last wrote it `minutes` ago.
  void age_lock(int minutes) {
    fs::path host = pc_.host(kLock);
    fs::last_write_time(host, fs::file_time_type::clock::now() - std::chrono::minutes(minutes));
  }

  testing::TempPc pc_;
};

// A lock of this machine is judged by asking for its holder; one of another machine, or of the
// older form, by whether its time has moved in the last 10 minutes.
TEST_F(LockTest, AStaleLockIsTakenOverAndAFreshOneRefused) {
  const uint32_t parent = static_cast<uint32_t>(::getppid());
  const LockHolder live = here(parent);
  LockHolder other_boot = live;
  other_boot.boot = "an earlier boot";
  LockHolder reused = live;
  reused.started = live.started.value_or(0) + 1;
  LockHolder bob{
      .host = "BOB-PC", .pid = parent, .machine = "bob-machine", .boot = "b", .started = 7};
  LockHolder twin = here(ended_process());
  twin.machine = "another machine of the same name";
  const std::string older = json{{"host", "ANN-PC"}, {"pid", ended_process()}}.dump();

  struct Case {
    const char* what;
    std::string lock;
    int still_minutes;                      // how long ago its time last moved
    std::optional<std::string> refused_on;  // nothing: taken over
  } cases[] = {
      {"this machine, another boot", lock_json(other_boot), 0, std::nullopt},
      {"a process id now another process's", lock_json(reused), 0, std::nullopt},
      {"a process that ended", lock_json(here(ended_process())), 0, std::nullopt},
      {"this very process, from an earlier run", lock_json(here(::getpid())), 0, std::nullopt},
      {"a process running here", lock_json(live), 0, "ANN-PC"},
      {"another machine, fresh", lock_json(bob), 1, "BOB-PC"},
      {"another machine, 11 minutes still", lock_json(bob), 11, std::nullopt},
      {"another machine, 11 minutes ahead of the drive", lock_json(bob), -11, std::nullopt},
      {"the older form, fresh", older, 1, "ANN-PC"},
      {"the older form, 11 minutes still", older, 11, std::nullopt},
      {"the same host name on another machine, live", lock_json(twin), 0, "ANN-PC"},
      {"a lock cut short as it was made", "", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pc_.write(kLock, c.lock);
    if (c.still_minutes) age_lock(c.still_minutes);
    {
      auto locked = lock_backup_folder(kBackup, new_progress());
      if (c.refused_on) {
        ASSERT_FALSE(locked);
        EXPECT_EQ(locked.error().held_on, c.refused_on);
        EXPECT_EQ(pc_.read(kLock), c.lock);
        continue;
      }
      ASSERT_TRUE(locked) << locked.error().error.message();
      EXPECT_EQ(pc_.read(kLock), lock_json(here(::getpid())));
    }
    EXPECT_FALSE(pc_.exists(kLock));
  }
  // Nothing of the lock's own work is left beside it.
  EXPECT_TRUE(fs::is_empty(pc_.host(kBackup)));
}

// The older form is read by the older programs too: the new keys come after theirs, and are
// left out while unknown.
TEST_F(LockTest, TheLockFileIsTheOlderFormWithMore) {
  auto locked = lock_backup_folder(kBackup, new_progress());
  ASSERT_TRUE(locked);
  json written = json::parse(pc_.read(kLock));
  EXPECT_EQ(written["host"], "ANN-PC");
  EXPECT_EQ(written["pid"], ::getpid());
  EXPECT_EQ(written["machine"], "ann-machine");
  EXPECT_EQ(written["boot"], "ann-boot");
  EXPECT_EQ(to_json(LockHolder{.host = "H", .pid = 1}).dump(), R"({"host":"H","pid":1})");
}

class RefreshTest : public LockTest {
 protected:
  static constexpr RefreshTimes kTimes{.every_ms = 30'000, .limit_ms = 30'000};
  fs::file_time_type lock_time() { return fs::last_write_time(pc_.host(kLock)); }

  platform::ManualClock clock_;
  platform::ScopedClock scoped_{clock_};
  ProgressHandle progress_ = new_progress();
};

TEST_F(RefreshTest, TheHolderMovesItsLocksTime) {
  auto locked = lock_backup_folder(kBackup, progress_, kTimes);
  ASSERT_TRUE(locked);
  age_lock(60);
  const auto aged = lock_time();
  clock_.advance_ms(kTimes.every_ms);
  EXPECT_TRUE(eventually([&] { return lock_time() > aged + std::chrono::minutes(30); }));
  EXPECT_EQ(pc_.read(kLock), lock_json(here(::getpid())));
  EXPECT_EQ(stop_asked(*progress_), std::nullopt);
}

// Whoever holds the lock now, or nobody, the job that lost it is stopped; the lock of its
// new holder stays.
TEST_F(RefreshTest, ALockTakenOverStopsItsJob) {
  const std::string bob = lock_json({.host = "BOB-PC", .pid = 1, .machine = "bob-machine"});
  struct Case {
    const char* what;
    std::optional<std::string> lock_now;
    std::string text;
  } cases[] = {
      {"another holder's", bob, folder_held_text("BOB-PC")},
      {"gone", std::nullopt, folder_held_text("another PC")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(pc_.host(kLock));
    ProgressHandle progress = new_progress();
    {
      auto locked = lock_backup_folder(kBackup, progress, kTimes);
      ASSERT_TRUE(locked);
      if (c.lock_now) {
        pc_.write(kLock, *c.lock_now);
      } else {
        fs::remove(pc_.host(kLock));
      }
      clock_.advance_ms(kTimes.every_ms);
      EXPECT_TRUE(eventually([&] { return stop_asked(*progress).has_value(); }));
      EXPECT_EQ(stop_asked(*progress), c.text);
    }
    EXPECT_EQ(pc_.exists(kLock), c.lock_now.has_value());
    if (c.lock_now) {
      EXPECT_EQ(pc_.read(kLock), *c.lock_now);
    }
  }
}

}  // namespace
}  // namespace hv
