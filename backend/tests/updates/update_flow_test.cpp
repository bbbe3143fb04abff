/*
 * Runs the update flow with a fake installer, a clock the test controls and a prepared answer for
 * the terms download, then looks at the published status, the installing flag and the installer's
 * calls. In the fixture, check() does one whole pass, terms and update, in the calling thread. The
 * status and the flag belong to the process and not to a test, so they are put back after each
 * one. Where the flow must pause, a gated clock holds it at a sleep until the test lets it pass,
 * so no test waits in real time.
 */
#include "updates/update_flow.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "jobs/job_control.h"
#include "platform/file_io.h"
#include "records/settings_file.h"
#include "terms/terms.h"
#include "testing/fake_updates.h"
#include "testing/temp_pc.h"
#include "updates/update_status.h"

namespace hv {
namespace {

using testing::FakeInstaller;
using testing::GateClock;
using testing::release_030;
using Calls = std::vector<std::string>;

// Starts a backup whose thread ends it at once.
Result<void> start_quick_backup(const AppState& state) {
  // The job frees its slot as soon as it runs, so the result of this call shows whether a backup
  // is accepted at that moment.
  return start_backup_job(
      state, [](const AppState& s) { end_job_ok(*s.job, nlohmann::json::object()); }, {});
}

// A described PC for the data folder, a still clock, and a status and flags put back after.
class UpdateFlow : public ::testing::Test {
 protected:
  UpdateFlow() {
    services_.installer = installer_;
    services_.base = "https://updates.test";
    services_.ca_file = "/tmp/ca.pem";
    // Records each request as one line, "url timeout limit ca_file", and reads terms_answer_ at
    // the time of the call, so a test can change the answer between checks.
    services_.fetch = [this](std::string_view url, const HttpsLimits& limits) {
      fetched_.push_back(std::string(url) + " " + std::to_string(limits.timeout_ms) + " " +
                         std::to_string(limits.max_bytes) + " " + limits.ca_file);
      return terms_answer_;
    };
  }
  // A successful install leaves the flag set, so without this the next test would begin with
  // backups refused.
  ~UpdateFlow() override {
    update_status().replace({});
    set_installing_update(false);
  }
  void check() { check_updates(services_, state_); }

  testing::TempPc pc_;
  // Declared before the ScopedClock that refers to it, so it is also destroyed after it.
  platform::ManualClock clock_;
  platform::ScopedClock installed_clock_{clock_};
  AppState state_ = new_app_state();
  std::shared_ptr<FakeInstaller> installer_ = std::make_shared<FakeInstaller>();
  UpdateServices services_;
  // Unless a test sets an answer, the terms download fails, and the update step has to work
  // regardless.
  Result<std::string> terms_answer_ = fail("Could not connect to the server");
  std::vector<std::string> fetched_;
};

TEST_F(UpdateFlow, NoNewerReleaseEndsCurrentWithTheTimeOfTheAnswer) {
  check();
  // Each entry pairs a step with a status word, so comparing the list checks the order of the
  // steps as well.
  EXPECT_EQ(installer_->calls(), (Calls{"check:checking"}));
  EXPECT_EQ(read_update_status(), (UpdateStatus{"current", "", "", 1'700'000'000}));
  EXPECT_FALSE(update_check_running());
}

TEST_F(UpdateFlow, NewerReleaseDownloadsInstallsAndRestarts) {
  installer_->found = std::optional<Release>(release_030());
  std::string installed;
  // Runs in the middle of check(), the only point where the "installing" state can be seen from
  // here before the flow goes on to the restart.
  installer_->on_install = [&](const std::string& package) {
    installed = package;
    EXPECT_TRUE(installing_update());
    EXPECT_EQ(read_update_status(), (UpdateStatus{"installing", "0.3.0", "", 1'700'000'000}));
    return Result<void>{};
  };
  check();
  EXPECT_EQ(installer_->calls(), (Calls{"check:checking", "download:downloading",
                                        "install:installing", "restart:installing"}));
  EXPECT_EQ(installed, "package bytes");
  // Only the restarted program clears it.
  EXPECT_TRUE(installing_update());
}

// Each case lets the steps before its own succeed and fails one. The flag must be clear again
// afterwards, even when the restart is what failed.
TEST_F(UpdateFlow, EachFailingStepEndsInErrorWithItsText) {
  struct Case {
    const char* what;
    Result<std::optional<Release>> found;
    Result<std::string> package;
    Result<void> installed;
    Result<void> restarted;
    std::string message;
    int64_t checked_at;
  };
  const std::optional<Release> newer = release_030();
  const Case cases[] = {
      {"check", fail("The update server could not be reached"), std::string("p"), Result<void>{},
       Result<void>{}, "Could not check for updates: The update server could not be reached", 5},
      {"download", newer, fail("Download request failed with status: 404 Not Found"),
       Result<void>{}, Result<void>{},
       "Could not download version 0.3.0: Download request failed with status: 404 Not Found",
       1'700'000'000},
      {"install", newer, std::string("p"), fail("The signature does not match the package"),
       Result<void>{}, "Could not install version 0.3.0: The signature does not match the package",
       1'700'000'000},
      // Installed, but the new program did not start: this one must take jobs again.
      {"restart", newer, std::string("p"), Result<void>{}, fail("Access is denied. (os error 5)"),
       "Version 0.3.0 is installed but the program could not start again: Access is denied. "
       "(os error 5). Close Holvanta Backup and open it again.",
       1'700'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The earlier time, 5, shows which failures count as an answer: a failed check keeps it, while
    // a failure after the check leaves the clock's time.
    update_status().replace({"current", "", "", 5});
    installer_->found = c.found;
    installer_->package = c.package;
    installer_->on_install = [&](const std::string&) { return c.installed; };
    installer_->restarted = c.restarted;
    check();
    EXPECT_EQ(read_update_status(), (UpdateStatus{"error", "", c.message, c.checked_at}));
    EXPECT_FALSE(installing_update());
    EXPECT_FALSE(update_check_running());
  }
  // The job slot is free again after all four failures.
  EXPECT_TRUE(start_quick_backup(state_));
}

// The check runs in a second thread and the gate stops it at each sleep, so the test can look at
// the status while it waits for the job.
TEST_F(UpdateFlow, WaitsWhileAJobRunsAndRefusesBackupsWhileInstalling) {
  GateClock gate;
  platform::ScopedClock gated(gate);
  installer_->found = std::optional<Release>(release_030());
  Result<void> start_during_install;
  // Runs in the checker thread; the result is read only after join().
  installer_->on_install = [&](const std::string&) -> Result<void> {
    start_during_install = start_quick_backup(state_);
    return fail("Access is denied. (os error 5)");
  };
  // Only marks a job as running; no backup thread is behind it.
  state_.job->with([](Job& job) { job.running = true; });

  std::thread checker([&] { check(); });
  // Blocks until the checker has begun its first 20-second wait, after which the status is steady.
  EXPECT_EQ(gate.wait_sleeps(1), (std::vector<int64_t>{20'000}));
  EXPECT_EQ(read_update_status(), (UpdateStatus{"waiting", "0.3.0", "", 1'700'000'000}));
  EXPECT_FALSE(installing_update());
  gate.pass();
  // A second sleep shows that the flow looked again, found the job still running and went back to
  // waiting.
  EXPECT_EQ(gate.wait_sleeps(2), (std::vector<int64_t>{20'000, 20'000}));
  EXPECT_EQ(read_update_status().state, "waiting");
  // The job must end before the gate opens. The other way round, the checker could see it still
  // running and sleep a third time, and join() would never return.
  state_.job->with([](Job& job) { job.running = false; });
  gate.pass();
  checker.join();

  // ASSERT leaves the test at once, so it is used only after join(); leaving with the thread still
  // joinable would end the program.
  ASSERT_FALSE(start_during_install);
  EXPECT_EQ(start_during_install.error(), kInstallingUpdateText);
  EXPECT_EQ(read_update_status().message,
            "Could not install version 0.3.0: Access is denied. (os error 5)");
  // The failed install gave the job slot back at once.
  EXPECT_FALSE(installing_update());
  EXPECT_TRUE(start_quick_backup(state_));
}

// A thrown exception gets its own message prefix, unlike a failure that the installer returns.
TEST_F(UpdateFlow, AnExceptionInsideTheInstallClearsBothFlags) {
  installer_->found = std::optional<Release>(release_030());
  installer_->on_install = [](const std::string&) -> Result<void> {
    throw std::runtime_error("out of memory");
  };
  check();
  EXPECT_FALSE(installing_update());
  EXPECT_FALSE(update_check_running());
  EXPECT_EQ(read_update_status(),
            (UpdateStatus{"error", "", "The update stopped: out of memory", 1'700'000'000}));
  EXPECT_TRUE(start_quick_backup(state_));
}

TEST_F(UpdateFlow, ServerDownLeavesTheTermsAndReportsTheUpdateCheck) {
  installer_->found = fail("Could not connect to the server");
  check();
  // The terms request allows 25 seconds and 262144 bytes (256 KiB), and uses the configured
  // authority file.
  EXPECT_EQ(fetched_,
            (std::vector<std::string>{"https://updates.test/backup/terms.json 25000 262144 "
                                      "/tmp/ca.pem"}));
  EXPECT_FALSE(pc_.exists(terms_path()));
  EXPECT_EQ(read_update_status(),
            (UpdateStatus{"error", "",
                          "Could not check for updates: Could not connect to the server", 0}));
}

// A valid document of `version`, laid out as a server might send it.
std::string terms_doc(int version, const std::string& title = "Terms") {
  return "{\n  \"version\": " + std::to_string(version) +
         ", \"updated\": \"2027-02-03\",\n  \"title\": \"" + title +
         "\", \"intro\": \"\", \"sections\": [{\"heading\": \"1. Use\", \"paras\": []}]\n}\n";
}

// The steps share one data folder and build on each other: version 7, once saved, is what the
// later answers are measured against. Version 5 is above the built-in 1 but below the saved 7, so
// it is refused.
TEST_F(UpdateFlow, TermsAreSavedAsReceivedOnlyWhenValidAndNewer) {
  struct Step {
    Result<std::string> answer;
    std::optional<std::string> saved;  // what terms.json holds after the check
  };
  const std::string v7 = terms_doc(7);
  const Step steps[] = {
      {terms_doc(1), std::nullopt},               // same as the built-in version
      {terms_doc(9, ""), std::nullopt},           // newer but no title
      {"{\"version\": 9}", std::nullopt},         // not a whole document
      {terms_doc(9, "Ter\xffms"), std::nullopt},  // not UTF-8
      {v7, v7},
      {terms_doc(5), v7},  // older than the saved one
      {fail("Download request failed with status: 500 Internal Server Error"), v7},
  };
  for (const Step& step : steps) {
    terms_answer_ = step.answer;
    check();
    platform::OsResult<std::string> saved = platform::read_whole_file(terms_path());
    if (step.saved) {
      ASSERT_TRUE(saved);
      EXPECT_EQ(*saved, *step.saved);
    } else {
      EXPECT_FALSE(saved);
    }
    // The update step runs whatever the terms step found.
    EXPECT_EQ(read_update_status().state, "current");
  }
  EXPECT_EQ(current_terms().version, 7u);
}

TEST(UpdateThread, ChecksAfterTwentySecondsThenEverySixHoursFromEachEnd) {
  testing::TempPc pc;
  // The thread never ends: it keeps its clock and installer, so both outlive the test.
  auto* gate = new GateClock;
  platform::ScopedClock gated(*gate);
  auto installer = std::make_shared<FakeInstaller>();
  auto services = std::make_shared<UpdateServices>();
  services->installer = installer;
  services->fetch = [](std::string_view, const HttpsLimits&) -> Result<std::string> {
    return fail("offline");
  };
  start_update_thread(services, new_app_state());

  // Nothing is checked before the first sleep is over.
  EXPECT_EQ(gate->wait_sleeps(1), (std::vector<int64_t>{20'000}));
  EXPECT_TRUE(installer->calls().empty());
  gate->pass();
  // 21'600'000 ms is six hours. The second sleep starts after the check has ended, so the
  // installer's calls can be read now.
  EXPECT_EQ(gate->wait_sleeps(2), (std::vector<int64_t>{20'000, 21'600'000}));
  EXPECT_EQ(installer->calls(), (Calls{"check:checking"}));
  EXPECT_EQ(read_update_status().state, "current");
  // There is no fixture here to put the shared status back.
  update_status().replace({});
}

// Paths such as "/backup/terms.json" bring their own slash, so the base must end without one.
TEST(UpdateBase, TrailingSlashesAreRemoved) {
  EXPECT_EQ(trim_base("https://holvanta.com//"), "https://holvanta.com");
  EXPECT_EQ(trim_base("https://holvanta.com"), "https://holvanta.com");
}

}  // namespace
}  // namespace hv
