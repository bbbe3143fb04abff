/*
 * Drives scheduler_tick one look at a time against a fake PC, a clock set by hand and job threads
 * that are captured instead of started. A test arranges settings, run history and plugged phones,
 * then tick() writes the settings to disk, makes the look and names the job left running. The
 * cases pin down the order of choice: a due backup comes first, then the first eligible phone in
 * settings order, and nothing at all while a job runs or the backup place is missing.
 */
#include "schedule/scheduler.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "jobs/job_control.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "records/history.h"
#include "records/settings_file.h"
#include "testing/temp_pc.h"
#include "testing/zone_guard.h"

namespace hv {
namespace {

using hv::testing::utc;

// 10:00 in Berlin on Wednesday 10 June 2026.
const int64_t kNow = utc(2026, 6, 10, 8, 0);

Run run_at(int64_t when, bool ok, std::string kind = "") {
  Run run;
  run.when = when;
  run.ok = ok;
  run.kind = OpenEnum<RunKind>::from_text(kind);
  return run;
}

PhoneSetting phone(std::string key, bool on = true) {
  PhoneSetting p;
  p.key = std::move(key);
  // Copied from p.key, since key itself has already been moved from.
  p.name = p.key;
  p.on = on;
  return p;
}

// A PC set up with a daily 20:00 backup to E:, a clock at kNow in Berlin and job threads that
// are held instead of run; phones plugged in as the test says.
class SchedulerTest : public ::testing::Test {
 protected:
  SchedulerTest()
      : zone_("Europe/Berlin"),
        clock_(kNow * 1000),
        use_clock_(clock_),
        held_([this](std::function<void()> work) { jobs_.push_back(std::move(work)); }) {
    settings_.setup_done = true;
    settings_.dest = Dest{"E:\\", PlaceKind::kRemovable, "Backup", ""};
    settings_.freq = "daily";
    // Minutes after local midnight: 1200 / 60 = 20, so 20:00.
    settings_.at_min = 1200;
    hooks_.list_plugged_phones = [this] {
      ++listings_;
      return plugged_;
    };
    hooks_.phone_ready = [this](const std::string& id) { return id != "not-ready"; };
    hooks_.run_phone_backup = [this](const AppState&, const std::string& key) {
      copied_.push_back(key);
    };
  }

  void write_history(const std::vector<hv::Run>& runs) {
    // ASSERT_TRUE needs a void function, and a failure here ends only this helper, not the test
    // that called it.
    ASSERT_TRUE(platform::replace_file(history_path(), serialize_runs(runs)));
  }

  // Runs one look with the settings as the test left them; the job it started, or "".
  std::string tick() {
    EXPECT_TRUE(write_settings(settings_));
    scheduler_tick(state_, hooks_);
    // Copied before the held work runs, so the result tells what the look left behind and not what
    // the phone body made of it. A job the test itself marked as running is reported too.
    Job job = state_.job->copy();
    // A phone body is the test's own hook; a backup is left unrun.
    if (job.kind == JobKind::kPhone) {
      // Runs on the test's own thread, so copied_ is complete when tick() returns.
      for (auto& work : jobs_) work();
    }
    jobs_.clear();
    return job.running ? std::string(enum_text(job.kind)) : "";
  }

  hv::testing::ZoneGuard zone_;
  hv::testing::TempPc pc_;
  platform::ManualClock clock_;
  platform::ScopedClock use_clock_;
  // Declared before held_, whose starter pushes into it, so it outlives that starter.
  std::vector<std::function<void()>> jobs_;
  ScopedThreadStarter held_;
  AppState state_ = new_app_state();
  Settings settings_;
  PhoneHooks hooks_;
  std::vector<PhoneHooks::Plugged> plugged_;
  int listings_ = 0;
  std::vector<std::string> copied_;
};

TEST_F(SchedulerTest, DueBackupStartsAndNoPhoneIsLookedFor) {
  settings_.phones = {phone("p1")};
  // The phone is on and plugged in, so zero listings shows that the due backup ended the look
  // before the phones were considered.
  plugged_ = {{"p1", "dev1"}};
  EXPECT_EQ(tick(), "backup");
  EXPECT_EQ(listings_, 0);
}

TEST_F(SchedulerTest, ALookDoesNothingWhileItMayNot) {
  const struct {
    const char* what;
    std::function<void()> arrange;
  } cases[] = {
      {"a job runs", [this] { state_.job->with([](Job& j) { j.running = true; }); }},
      {"an update installs", [] { set_installing_update(true); }},
      {"before setup", [this] { settings_.setup_done = false; }},
      {"no backup place", [this] { settings_.dest.reset(); }},
      {"place unplugged", [this] { pc_.machine().set_present('E', false); }},
      {"another stick at its letter",
       [this] {
         // The letter E: is present, but the settings name stick-1 and the drive now holds
         // stick-2, so presence alone must not be enough.
         settings_.dest->volume = "uuid:stick-1";
         pc_.machine().replace_volume('E', pc_.dir() + "/stranger", "uuid:stick-2");
       }},
  };
  for (const auto& c : cases) {
    state_ = new_app_state();
    settings_.setup_done = true;
    settings_.dest = Dest{"E:\\", PlaceKind::kRemovable, "Backup", ""};
    settings_.phones = {phone("p1")};
    plugged_ = {{"p1", "dev1"}};
    pc_.machine().set_present('E', true);
    listings_ = 0;
    // Comes after the resets, which would undo it, and before write_settings, so that its changes
    // reach the disk.
    c.arrange();
    // The first case starts with a running job, so the check is that the look changed nothing, not
    // that no job runs.
    bool was_running = state_.job->copy().running;
    EXPECT_TRUE(write_settings(settings_));
    scheduler_tick(state_, hooks_);
    // The flag is not part of state_, so a fresh state would not clear it for the next case.
    set_installing_update(false);
    EXPECT_TRUE(jobs_.empty()) << c.what;
    EXPECT_EQ(state_.job->copy().running, was_running) << c.what;
    EXPECT_EQ(listings_, 0) << c.what;
  }
}

TEST_F(SchedulerTest, GuardedBackupLeavesTheLookToThePhones) {
  // A backup that failed 600 seconds ago holds back the next try, though yesterday's 20:00 slot is
  // still unserved.
  write_history({run_at(kNow - 600, false)});
  settings_.phones = {phone("off", false), phone("p1"), phone("p2")};
  plugged_ = {{"p2", "dev2"}, {"p1", "dev1"}, {"off", "dev0"}};
  EXPECT_EQ(tick(), "phone");
  EXPECT_EQ(copied_, std::vector<std::string>{"p1"});  // settings order, not plugged order
}

TEST_F(SchedulerTest, PhoneEligibility) {
  // Without scheduled backups, the phone rules alone decide each case.
  settings_.freq = "manual";
  PhoneRun counted;
  counted.files = 3;
  const struct {
    const char* what;
    int64_t last_ok;
    int64_t last_try;
    PhoneRun last;
    std::vector<PhoneHooks::Plugged> plugged;
    bool copied;
  } cases[] = {
      {"never copied, tried 31 min ago", 0, kNow - 1860, {}, {{"p", "d"}}, true},
      {"never copied, tried 29 min ago", 0, kNow - 1740, {}, {{"p", "d"}}, false},
      {"copied 11 h ago", kNow - 39600, kNow - 39600, counted, {{"p", "d"}}, false},
      {"copied 13 h ago", kNow - 46800, kNow - 46800, counted, {{"p", "d"}}, true},
      {"last copy counted nothing", kNow - 3600, kNow - 3600, {}, {{"p", "d"}}, true},
      {"not plugged in", 0, 0, {}, {}, false},
      {"another phone plugged in", 0, 0, {}, {{"q", "d"}}, false},
      {"plugged but not ready", 0, 0, {}, {{"p", "not-ready"}}, false},
      {"second entry of the key ready", 0, 0, {}, {{"p", "not-ready"}, {"p", "d"}}, true},
  };
  for (const auto& c : cases) {
    // A new state per case, so that no job from the case before can block this look.
    state_ = new_app_state();
    copied_.clear();
    PhoneSetting p = phone("p");
    p.last_ok = c.last_ok;
    p.last_try = c.last_try;
    p.last = c.last;
    settings_.phones = {p};
    plugged_ = c.plugged;
    // The cases bracket two waits: between 29 and 31 minutes after a try, and between 11 and 13
    // hours after a copy that counted files. A copy that counted none is repeated after one hour.
    EXPECT_EQ(tick(), c.copied ? "phone" : "") << c.what;
    EXPECT_EQ(copied_.size(), c.copied ? 1u : 0u) << c.what;
  }
}

TEST_F(SchedulerTest, PhonePassRunsWhenNoBackupIsDue) {
  settings_.freq = "weekly";
  // A weekly schedule without days has no slot, so nothing is due even with an empty history.
  settings_.days = {};
  settings_.phones = {phone("p1")};
  plugged_ = {{"p1", "dev1"}};
  EXPECT_EQ(tick(), "phone");
}

TEST_F(SchedulerTest, NoPhoneWorkMeansNoPhoneCopy) {
  // This run serves yesterday's 20:00 slot, which leaves only the phone to start.
  write_history({run_at(kNow - 60, true)});
  settings_.phones = {phone("p1")};
  plugged_ = {{"p1", "dev1"}};
  hooks_ = {};
  EXPECT_EQ(tick(), "");
}

TEST_F(SchedulerTest, ServedSlotStartsNothingAndARunningJobHoldsTheNextBackUp) {
  // Berlin is two hours ahead of UTC in June, so yesterday's slot was 18:00 UTC and this run came
  // three minutes after it.
  write_history({run_at(utc(2026, 6, 9, 18, 3), true, "phone")});  // 20:03 yesterday
  EXPECT_EQ(tick(), "");

  // Exactly on the slot, which already counts as due.
  clock_.set_unix_ms(utc(2026, 6, 10, 18, 0) * 1000);  // 20:00 today
  state_.job->with([](Job& j) {
    j.running = true;
    j.kind = JobKind::kRestore;
  });
  EXPECT_EQ(tick(), "restore");  // the page's job, untouched
  state_.job->with([](Job& j) { j.running = false; });
  // The slot passed over during the restore is still due once that job ends.
  EXPECT_EQ(tick(), "backup");
}

}  // namespace
}  // namespace hv
