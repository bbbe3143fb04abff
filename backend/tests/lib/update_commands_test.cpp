/*
 * Runs the check_updates_now command against a fake installer and a controlled clock, and compares
 * its JSON answer with the expected update status. The fixture builds the update services but
 * leaves the slot empty, so each test decides when the command can see them. The status is shared
 * beyond a single fixture, which is why the destructor resets it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "lib/commands.h"
#include "lib/reply_printer.h"
#include "testing/fake_updates.h"
#include "testing/temp_pc.h"
#include "updates/update_flow.h"
#include "updates/update_status.h"

namespace hv {
namespace {

using testing::FakeInstaller;
using testing::GateClock;

class UpdateCommands : public ::testing::Test {
 protected:
  UpdateCommands() {
    auto services = std::make_shared<UpdateServices>();
    services->installer = installer_;
    services->base = "https://updates.test";
    services->fetch = [](std::string_view, const HttpsLimits&) -> Result<std::string> {
      return fail("offline");
    };
    services_ = services;
  }
  ~UpdateCommands() override {
    update_status().replace({});
    set_installing_update(false);
  }

  testing::TempPc pc_;
  GateClock gate_;
  // Declared after the clock it installs and before the state and the dispatcher, so it is in
  // place while they are built and is removed only after they are gone.
  platform::ScopedClock installed_clock_{gate_};
  AppState state_ = new_app_state();
  std::shared_ptr<FakeInstaller> installer_ = std::make_shared<FakeInstaller>();
  std::shared_ptr<const UpdateServices> services_;
  std::shared_ptr<UpdateServicesSlot> slot_ = std::make_shared<UpdateServicesSlot>();
  Dispatcher dispatcher_{app_commands(state_, slot_)};
};

TEST_F(UpdateCommands, CheckNowRunsTheCheckAndAnswersTheStatus) {
  // Before the shell has filled the slot nothing is checked.
  EXPECT_EQ(dispatcher_.dispatch("check_updates_now"),
            Reply::json(R"({"state":"","version":"","message":"","checked_at":0})"));
  // The command table was built with the same slot while it was empty, so filling it now reaches
  // the existing dispatcher.
  slot_->set(services_);
  EXPECT_EQ(
      dispatcher_.dispatch("check_updates_now"),
      Reply::json(R"({"state":"current","version":"","message":"","checked_at":1700000000})"));
  installer_->found = fail("The update server could not be reached");
  EXPECT_EQ(dispatcher_.dispatch("check_updates_now"),
            Reply::json(R"({"state":"error","version":"","message":"Could not check for updates: )"
                        R"(The update server could not be reached","checked_at":1700000000})"));
  // One call for each check after the slot was filled; the first dispatch made none.
  EXPECT_EQ(installer_->calls().size(), 2u);
}

TEST_F(UpdateCommands, CheckNowDuringAWaitingCheckAnswersAtOnce) {
  slot_->set(services_);
  installer_->found = std::optional<Release>(testing::release_030());
  installer_->on_install = [](const std::string&) -> Result<void> { return fail("no room"); };
  // A running job keeps the found release from being installed, so the check waits with the status
  // "waiting".
  state_.job->with([](Job& job) { job.running = true; });
  std::thread update_thread([&] { check_updates(*services_, state_); });
  // Holds the test until the other thread sleeps on the gate clock; before that the status might
  // not be "waiting" yet.
  gate_.wait_sleeps(1);

  EXPECT_EQ(
      dispatcher_.dispatch("check_updates_now"),
      Reply::json(R"({"state":"waiting","version":"0.3.0","message":"","checked_at":1700000000})"));
  EXPECT_EQ(installer_->calls().size(), 2u);  // the running check's own calls only

  // Cleared before the gate opens, so that the woken check finds no job and goes on to the
  // install, which fails with "no room".
  state_.job->with([](Job& job) { job.running = false; });
  gate_.pass();
  update_thread.join();
  EXPECT_EQ(read_update_status().message, "Could not install version 0.3.0: no room");
}

}  // namespace
}  // namespace hv
