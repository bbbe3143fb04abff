/*
 * Checks the asking, waiting and answering of an eject, on a pretend PC and mostly with a manual
 * clock, so that ten seconds of waiting cost no real time. eject_drive has the machine eject a
 * drive and then looks again, with pauses, until it is gone or the checks run out. eject_now does
 * this for the place saved in the settings, and eject_backup_drive first compares the volume's
 * identity. The answer is true for gone and false for not ejected, while an error carries a text
 * that says why.
 */
#include "places/eject.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/clock.h"
#include "records/settings_file.h"
#include "testing/forwarding_machine.h"
#include "testing/temp_pc.h"

namespace hv {
namespace {

using nlohmann::json;
using testing::TempPc;

// A manual clock that counts the pauses and lets a test act on each one.
class PauseClock : public platform::ManualClock {
 public:
  int pauses = 0;
  // Gets the number of the pause, counted from 1. It runs after the time has moved on and before
  // the caller goes on, so the next check sees what it changed.
  std::function<void(int)> on_pause;

  void sleep_ms(int64_t ms) override {
    // Moves the manual time on. Without it the tests that measure the time passed would read 0.
    ManualClock::sleep_ms(ms);
    ++pauses;
    if (on_pause) on_pause(pauses);
  }
};

// What an eject the machine did not refuse answered.
bool answer(const Result<bool>& ejected) {
  // EXPECT and not ASSERT, as ASSERT can't be used in a function that returns a value. An error is
  // noted as a failure and then answers false, without reading the missing value.
  EXPECT_TRUE(ejected.has_value());
  return ejected.has_value() && *ejected;
}

// E: is a USB drive that stays when asked to eject (a file held open) unless a test takes it out.
json stubborn_stick() {
  return json::parse(R"({"drives": [
      {"letter": "C", "host": "C", "kind": "fixed", "label": "Windows"},
      {"letter": "E", "host": "E", "kind": "removable", "label": "Backup", "stays": true}]})");
}

TEST(Eject, DriveThatGoesAtOnceIsEjectedWithoutPausing) {
  TempPc pc;
  PauseClock clock;
  platform::ScopedClock installed(clock);
  EXPECT_TRUE(answer(eject_drive("E:\\")));
  EXPECT_EQ(pc.machine().ejected(), std::vector<char>{'E'});
  EXPECT_EQ(clock.pauses, 0);
}

TEST(Eject, DriveThatGoesOnTheThirdCheck) {
  TempPc pc(stubborn_stick());
  PauseClock clock;
  // The first two checks find the drive, each followed by a pause of 500 ms. The second pause
  // takes it out, so the third check ends the wait after 2 pauses and 1000 ms.
  clock.on_pause = [&](int pause) {
    if (pause == 2) pc.machine().set_present('E', false);
  };
  platform::ScopedClock installed(clock);
  int64_t start = clock.monotonic_ms();
  // A lower-case letter and a folder behind it still lead to drive E:.
  EXPECT_TRUE(answer(eject_drive("e:\\Backups")));
  EXPECT_EQ(clock.pauses, 2);
  EXPECT_EQ(clock.monotonic_ms() - start, 1000);
}

TEST(Eject, DriveThatStaysIsCheckedTwentyTimes) {
  TempPc pc(stubborn_stick());
  PauseClock clock;
  platform::ScopedClock installed(clock);
  int64_t start = clock.monotonic_ms();
  EXPECT_FALSE(answer(eject_drive("E:\\")));
  // The machine is asked once. The twenty rounds that follow only look, at 500 ms each, which
  // makes the 10,000 ms below.
  EXPECT_EQ(pc.machine().ejected(), std::vector<char>{'E'});
  EXPECT_EQ(clock.pauses, 20);
  EXPECT_EQ(clock.monotonic_ms() - start, 10'000);
}

TEST(Eject, ADriveThatCannotWriteOutWhatItHoldsIsNotEjected) {
  // The flush comes before the eject. When it fails the machine is not asked to eject at all, and
  // the answer is false, not an error.
  TempPc pc(json::parse(R"({"faults": [{"path": "E:\\", "op": "flush", "code": 1117}]})"));
  EXPECT_FALSE(answer(eject_drive("E:\\")));
  EXPECT_TRUE(pc.machine().ejected().empty());
}

TEST(Eject, RootsThatNameNoEjectableDriveStartNothing) {
  TempPc pc(json{{"shares", {{{"root", "\\\\nas\\Backups"}, {"host", "nas"}}}}});
  PauseClock clock;
  platform::ScopedClock installed(clock);
  // A network share, C: in three spellings, a word without a drive, nothing, and a digit where the
  // letter belongs. Each must answer false before any eject or pause.
  for (const char* root : {"\\\\nas\\Backups", "C:\\", "c:\\", "c:", "Backups", "", "1:\\"}) {
    EXPECT_FALSE(answer(eject_drive(root))) << root;
  }
  EXPECT_TRUE(pc.machine().ejected().empty());
  EXPECT_EQ(clock.pauses, 0);
}

TEST(Eject, EjectNowNeedsAPlace) {
  TempPc pc;
  auto none = eject_now();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No backup drive is picked.");
  EXPECT_TRUE(pc.machine().ejected().empty());

  // The place is saved without a volume identity, so here the letter is enough to go by.
  ASSERT_TRUE(update_settings([](Settings& s) -> Result<void> {
    s.dest = Dest{"E:\\", PlaceKind::kRemovable, "Backup", ""};
    return {};
  }));
  auto done = eject_now();
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
  EXPECT_EQ(pc.machine().ejected(), std::vector<char>{'E'});
}

TEST(Eject, AnotherStickAtThePlacesLetterIsLeftAlone) {
  TempPc pc;
  // Same letter and same place, but another identity: the letter alone must not decide which stick
  // is ejected.
  pc.machine().replace_volume('E', pc.dir() + "/stranger", "uuid:stick-2");
  auto stranger = eject_backup_drive({"E:\\", PlaceKind::kRemovable, "Backup", "", "uuid:stick-1"});
  ASSERT_FALSE(stranger) << "a stranger's stick was called safe to unplug";
  EXPECT_EQ(stranger.error(),
            "Another drive named Backup is plugged in, not the one that holds the backup.");
  EXPECT_TRUE(pc.machine().ejected().empty());

  // With the right volume back at E:, the same call goes through, so it was the identity that
  // stopped it before.
  pc.machine().replace_volume('E', pc.dir() + "/E", "uuid:stick-1");
  EXPECT_TRUE(
      answer(eject_backup_drive({"E:\\", PlaceKind::kRemovable, "Backup", "", "uuid:stick-1"})));
  EXPECT_EQ(pc.machine().ejected(), std::vector<char>{'E'});
}

// A machine with no tool to eject with: it refuses at once and says why.
class NoEjectTool : public testing::ForwardingMachine {
 public:
  using ForwardingMachine::ForwardingMachine;
  Result<void> eject(char) override { return fail("No tool to eject with."); }
};

TEST(Eject, ARefusedEjectAnswersAtOnceWithItsCause) {
  TempPc pc;
  ASSERT_TRUE(update_settings([](Settings& s) -> Result<void> {
    s.dest = Dest{"E:\\", PlaceKind::kRemovable, "Backup", ""};
    return {};
  }));
  // Wraps the PC's own machine, so everything except eject still reaches it. It is declared after
  // pc and therefore goes away before the machine it forwards to.
  platform::ScopedMachine refusing(std::make_unique<NoEjectTool>(pc.machine()));
  PauseClock clock;
  platform::ScopedClock installed(clock);
  auto refused = eject_now();
  EXPECT_EQ(clock.pauses, 0);  // no checks for a drive that was never asked to go
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "No tool to eject with.");
}

}  // namespace
}  // namespace hv
