/*
 * Tests the one job slot of an AppState: who may take it, what the status shows meanwhile, and how
 * a job ends. Most tests start a job whose body is a HeldJob, which blocks on the job's thread so
 * the test can look at the running state, and then call finish() to let it end. The kStarters
 * table runs the same checks over the backup, restore and phone starters, which share the slot but
 * differ in texts and in whether a failure is recorded. The later tests cover bodies that throw,
 * threads that cannot start, and the history a failure leaves.
 */
#include "jobs/job_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "records/history.h"
#include "testing/temp_pc.h"
#include "util/strict_json.h"

namespace hv {
namespace {

// The odd 500 ms tell the two units apart: a job's start is in whole seconds, 1'700'000'000'500 /
// 1000 = 1'700'000'000, while moved_at keeps the milliseconds.
constexpr int64_t kNowMs = 1'700'000'000'500;

// The whole status as one string, so that comparing it before and after a refused call shows a
// change in any field the status sends.
std::string status_text(const AppState& state) { return dump_compact(job_status(state)); }

// Waits (in real time) until the job thread has ended the job.
void wait_until_ended(const AppState& state) {
  // Real time, not the test's ManualClock, which stands still while the job thread works and would
  // never reach the limit.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (state.job->copy().running) {
    // A failed ASSERT leaves only this helper; the calling test goes on with its own checks.
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the job never ended";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A job body that keeps its job running until released, then ends it with `result`.
class HeldJob {
 public:
  explicit HeldJob(nlohmann::json result = {{"done", true}}) : result_(std::move(result)) {}

  JobBody body() {
    // Captures this, so the HeldJob has to stay alive until its job has ended. Copies of the body
    // share one counter and one semaphore.
    return [this](const AppState& state) {
      ++runs_;
      release_.acquire();
      end_job_ok(*state.job, result_);
    };
  }
  // Lets the body end its job and waits until it has, so the body never outlives this.
  void finish(const AppState& state) {
    release_.release();
    wait_until_ended(state);
  }
  int runs() const { return runs_; }

 private:
  nlohmann::json result_;
  // Starts at 0, so the body blocks in acquire() until finish() releases it. One release lets one
  // run through.
  std::binary_semaphore release_{0};
  // Atomic because the job's thread counts while the test's thread may be reading.
  std::atomic<int> runs_{0};
};

// The failure texts a hook saw.
struct HookLog {
  // Filled on the job's thread without a lock. Tests read it after wait_until_ended(), which is
  // late enough because a failure is recorded before the job shows as ended.
  std::vector<std::string> seen;
  FailureHook hook() {
    return [this](const std::string& error) { seen.push_back(error); };
  }
};

using Starter = Result<void> (*)(const AppState&, JobBody, FailureHook);

// Restore takes no failure hook, so this drops it to give all three starters the same signature.
Result<void> start_restore(const AppState& state, JobBody body, FailureHook) {
  return start_restore_job(state, std::move(body));
}

// What sets one starter apart: phase is what the job shows right after its start, busy is the
// refusal while the slot is taken, and noun goes into the failure sentences. records_failure is
// false where the starter has no hook to call.
struct StarterCase {
  const char* name;
  Starter start;
  const char* kind;
  const char* phase;
  std::string_view busy;
  const char* noun;
  bool records_failure;
};

// The busy text belongs to the job being refused, not to the one running: a phone copy refused
// because of a backup still answers kPhoneJobBusyText.
const StarterCase kStarters[] = {
    {"backup", start_backup_job, "backup", "Checking space", kJobBusyText, "backup", true},
    {"restore", start_restore, "restore", "Getting files back", kJobBusyText, "restore", false},
    {"phone", start_phone_job, "phone", "Looking at the phone", kPhoneJobBusyText, "phone copy",
     true},
};

class JobControl : public ::testing::Test {
 protected:
  void TearDown() override {
    wait_until_ended(state_);
    // The flag is not part of state_, so it would outlast the fixture and make the next test's
    // starts fail.
    set_installing_update(false);
  }

  // Moves only when a test advances it, so stamped times can be compared exactly. Declared before
  // scoped_clock_, which is built from it.
  platform::ManualClock clock_{kNowMs};
  platform::ScopedClock scoped_clock_{clock_};
  AppState state_ = new_app_state();
};

TEST_F(JobControl, StatusAtStartUpHasEveryInitialValue) {
  EXPECT_EQ(status_text(state_),
            R"({"job":{"running":false,"kind":"","phase":"","started":0,"est_bytes":0,)"
            R"("est_files":0,"error":null,"result":null},"progress":{"title":"","done":0,)"
            R"("total":0,"bytes":false,"errors":[],"paused":false,"current":"","moved_at":0}})");
}

TEST_F(JobControl, StartSetsTheJobAndAFreshProgress) {
  for (const StarterCase& c : kStarters) {
    SCOPED_TRACE(c.name);
    // Leftovers from an earlier job, which the start has to wipe; without them a start that reset
    // nothing would pass in the first round.
    state_.progress->with([](Progress& p) {
      p.title = "old";
      p.errors = {"a"};
      p.moved_at = 9;
    });
    HeldJob held;
    ASSERT_TRUE(c.start(state_, held.body(), nullptr));

    Job job = state_.job->copy();
    EXPECT_TRUE(job.running);
    EXPECT_EQ(enum_text(job.kind), c.kind);
    EXPECT_EQ(job.phase, c.phase);
    EXPECT_EQ(job.started, kNowMs / 1000);
    EXPECT_EQ(state_.progress->copy(), Progress{});

    held.finish(state_);
    EXPECT_EQ(held.runs(), 1);
    EXPECT_EQ(state_.job->copy().result, nlohmann::json({{"done", true}}));
  }
}

TEST_F(JobControl, StartWhileRunningIsRefusedAndChangesNothing) {
  HeldJob running;
  ASSERT_TRUE(start_backup_job(state_, running.body(), nullptr));
  state_.job->with([](Job& j) { j.phase = "Backing up"; });
  state_.progress->with([](Progress& p) { p.done = 42; });
  // Taken after the phase and the count were changed, so a refused start that reset either of them
  // would show up as a difference.
  std::string before = status_text(state_);
  set_installing_update(true);  // the busy text wins when both hold

  for (const StarterCase& c : kStarters) {
    SCOPED_TRACE(c.name);
    HeldJob refused;
    auto started = c.start(state_, refused.body(), nullptr);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.busy);
    EXPECT_EQ(status_text(state_), before);
    EXPECT_EQ(refused.runs(), 0);
  }
  running.finish(state_);
}

TEST_F(JobControl, EveryStartIsRefusedWhileAnUpdateInstalls) {
  set_installing_update(true);
  // No job runs here, so the refusal can only come from the update flag. Its text is the same for
  // all three starters.
  std::string before = status_text(state_);
  for (const StarterCase& c : kStarters) {
    SCOPED_TRACE(c.name);
    HeldJob refused;
    auto started = c.start(state_, refused.body(), nullptr);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), kInstallingUpdateText);
    EXPECT_EQ(status_text(state_), before);
    EXPECT_EQ(refused.runs(), 0);
  }
}

TEST_F(JobControl, HeldSlotRefusesEveryStartUntilReleased) {
  {
    // The hold lasts as long as this object: the end of the block gives the slot back, which the
    // start below relies on.
    std::optional<JobSlotHold> hold = hold_job_slot(state_);
    ASSERT_TRUE(hold);
    EXPECT_FALSE(hold_job_slot(state_));
    std::string before = status_text(state_);
    for (const StarterCase& c : kStarters) {
      SCOPED_TRACE(c.name);
      HeldJob refused;
      auto started = c.start(state_, refused.body(), nullptr);
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error(), c.busy);
      EXPECT_EQ(status_text(state_), before);
      EXPECT_EQ(refused.runs(), 0);
    }
  }
  HeldJob next;
  ASSERT_TRUE(start_backup_job(state_, next.body(), nullptr));
  EXPECT_FALSE(hold_job_slot(state_));  // nor can it be held while a job runs
  next.finish(state_);
  // Works again once the job has ended; the hold is a temporary and is let go at the end of this
  // statement.
  EXPECT_TRUE(hold_job_slot(state_));
}

TEST_F(JobControl, StartAfterAFinishedJobReplacesItsOutcome) {
  ASSERT_TRUE(start_backup_job(
      state_, [](const AppState& s) { end_job_failed(*s.job, "Pick where...", nullptr); },
      nullptr));
  wait_until_ended(state_);
  state_.progress->with([](Progress& p) {
    p.title = "Copying files";
    p.errors = {"a note"};
  });
  // Moves on one minute so that the new start time, 1'700'000'060, cannot be mistaken for the
  // first job's 1'700'000'000.
  clock_.advance_ms(60'000);

  HeldJob next;
  ASSERT_TRUE(start_restore_job(state_, next.body()));
  Job job = state_.job->copy();
  EXPECT_EQ(job.kind, JobKind::kRestore);
  EXPECT_EQ(job.started, (kNowMs + 60'000) / 1000);
  EXPECT_EQ(job.error, std::nullopt);
  EXPECT_EQ(job.result, std::nullopt);
  EXPECT_EQ(state_.progress->copy(), Progress{});
  next.finish(state_);
  EXPECT_EQ(state_.job->copy().error, std::nullopt);
}

TEST_F(JobControl, StatusSendsTheFirstFiveNotesOnly) {
  std::vector<std::string> notes = {"1", "2", "3", "4", "5", "6", "7"};
  state_.progress->with([&](Progress& p) { p.errors = notes; });
  EXPECT_EQ(job_status(state_)["progress"]["errors"],
            nlohmann::ordered_json({"1", "2", "3", "4", "5"}));
  // The limit of five applies to the reply alone; the progress itself keeps all seven notes.
  EXPECT_EQ(state_.progress->copy().errors, notes);
}

TEST_F(JobControl, PauseHoldsOnlyWhileAJobRunsButAlwaysStampsTheTime) {
  pause_job(state_, true);
  Progress idle = state_.progress->copy();
  EXPECT_FALSE(idle.paused);
  EXPECT_EQ(idle.moved_at, kNowMs);

  HeldJob held;
  ASSERT_TRUE(start_backup_job(state_, held.body(), nullptr));
  // Makes the second stamp differ from the first: 1'700'000'000'510 against 1'700'000'000'500.
  clock_.advance_ms(10);
  pause_job(state_, true);
  EXPECT_TRUE(state_.progress->copy().paused);
  EXPECT_EQ(state_.progress->copy().moved_at, kNowMs + 10);
  pause_job(state_, false);
  EXPECT_FALSE(state_.progress->copy().paused);
  held.finish(state_);
}

TEST_F(JobControl, ClearEmptiesOnlyAFinishedJob) {
  HeldJob held;
  ASSERT_TRUE(start_phone_job(state_, held.body(), nullptr));
  state_.progress->with([](Progress& p) { p.done = 7; });
  std::string running = status_text(state_);
  clear_job(state_);
  EXPECT_EQ(status_text(state_), running);

  held.finish(state_);
  clear_job(state_);
  EXPECT_EQ(state_.job->copy(), Job{});
  // Clearing resets the job but leaves the progress as it was.
  EXPECT_EQ(state_.progress->copy().done, 7u);
}

TEST_F(JobControl, OneOfManyConcurrentStartsWins) {
  constexpr int kThreads = 16;
  HeldJob held;
  // Lets no thread call the starter until all 16 are ready, so that the calls really compete for
  // the slot.
  std::latch line_up(kThreads);
  std::atomic<int> accepted{0};
  std::atomic<int> busy{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kThreads; ++i) {
    callers.emplace_back([&] {
      line_up.arrive_and_wait();
      auto started = start_backup_job(state_, held.body(), nullptr);
      if (started) {
        ++accepted;
      } else if (started.error() == kJobBusyText) {
        // A refusal with any other text is counted nowhere, so 1 accepted and 15 busy also proves
        // that each refusal gave the right reason.
        ++busy;
      }
    });
  }
  // All callers must be back before the held job is released: once it ended, a late caller could
  // rightly win the free slot and make it two.
  for (auto& t : callers) t.join();
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(busy, kThreads - 1);
  held.finish(state_);
  EXPECT_EQ(held.runs(), 1);
}

TEST_F(JobControl, ABodyThatThrowsEndsItsJobAsAFailure) {
  for (const StarterCase& c : kStarters) {
    SCOPED_TRACE(c.name);
    HookLog log;
    ASSERT_TRUE(c.start(
        state_, [](const AppState&) { throw std::runtime_error("disk on fire"); }, log.hook()));
    wait_until_ended(state_);
    // For the phone starter this gives "The phone copy stopped because of an unexpected error:
    // disk on fire."
    std::string text =
        std::string("The ") + c.noun + " stopped because of an unexpected error: disk on fire.";
    Job job = state_.job->copy();
    EXPECT_FALSE(job.running);
    EXPECT_EQ(enum_text(job.kind), c.kind);
    EXPECT_EQ(job.error, text);
    EXPECT_EQ(job.result, std::nullopt);
    if (c.records_failure) {
      EXPECT_THAT(log.seen, ::testing::ElementsAre(text));
    }
  }
}

// The work after a copy job runs on its thread once the job has ended, whichever way it ended;
// what it throws changes nothing.
TEST_F(JobControl, WorkAfterACopyJobRunsOnceItsJobHasEnded) {
  // Runs the job's work inside the start call, so everything, the work after the job included, is
  // over when the starter returns and no waiting is needed.
  ScopedThreadStarter inline_threads([](std::function<void()> work) { work(); });
  std::vector<bool> running_then;
  set_after_copy_job([&] {
    running_then.push_back(state_.job->copy().running);
    // Thrown after the flag is noted: the start below must still report success.
    throw std::runtime_error("index");
  });
  std::vector<JobBody> bodies = {
      [](const AppState& s) {
        end_job_ok(*s.job, {{"ok", true}});
      },
      [](const AppState&) { throw std::runtime_error("disk on fire"); },
  };
  for (const StarterCase& c : kStarters) {
    for (const JobBody& body : bodies) {
      SCOPED_TRACE(c.name);
      running_then.clear();
      HookLog log;
      ASSERT_TRUE(c.start(state_, body, log.hook()));
      EXPECT_FALSE(state_.job->copy().running);
      // A restore changes nothing in the backup folder.
      EXPECT_EQ(running_then, c.records_failure ? std::vector<bool>{false} : std::vector<bool>{});
    }
  }
  // The callback refers to this test's locals and is not tied to state_, so it has to be removed
  // before they go.
  set_after_copy_job(nullptr);
}

TEST_F(JobControl, ANonStandardThrowIsAnUnknownError) {
  // An int has no what() to quote, so the sentence falls back to a fixed wording.
  ASSERT_TRUE(start_restore_job(state_, [](const AppState&) { throw 7; }));
  wait_until_ended(state_);
  EXPECT_EQ(state_.job->copy().error,
            "The restore stopped because of an unexpected error: unknown error.");
}

TEST_F(JobControl, AThrowAfterTheJobEndedKeepsItsOutcome) {
  HookLog log;
  ASSERT_TRUE(start_backup_job(
      state_,
      [](const AppState& s) {
        end_job_ok(*s.job, {{"ok", true}});
        throw std::runtime_error("late");
      },
      log.hook()));
  wait_until_ended(state_);
  // The thread may still be unwinding; give the catch-all time to (wrongly) act.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Job job = state_.job->copy();
  EXPECT_EQ(job.result, nlohmann::json({{"ok", true}}));
  EXPECT_EQ(job.error, std::nullopt);
  EXPECT_TRUE(log.seen.empty());
}

// Recording a failed run may wait on a volume (the history's folder, the drive table): the
// commands that read and steer the job answer meanwhile, and the job shows ended only once its
// run is recorded.
TEST_F(JobControl, AFailedRunIsRecordedBeforeTheJobLockIsTaken) {
  // in_hook tells the test that the hook has been entered; finish_hook keeps it there until the
  // test has asked its questions.
  std::binary_semaphore in_hook{0}, finish_hook{0};
  FailureHook hook = [&](const std::string&) {
    in_hook.release();
    finish_hook.acquire();
  };
  // Marked running by hand, as end_job_failed is called directly here and no starter has taken the
  // slot.
  state_.job->with([](Job& j) { j.running = true; });
  std::thread ender([&] { end_job_failed(*state_.job, "The backup drive is full.", hook); });
  in_hook.acquire();
  // Asked on another thread, so that a blocked call shows as a timeout instead of hanging the
  // test.
  auto asked = std::async(std::launch::async, [&] {
    pause_job(state_, true);
    EXPECT_EQ(start_backup_job(
                  state_, [](const AppState&) {}, nullptr)
                  .error(),
              kJobBusyText);
    return job_status(state_);
  });
  // Generous: with the lock held across the hook, they would wait for as long as it does.
  bool answered = asked.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Comes before the ASSERT below: leaving the test with the hook still held would leave ender
  // unjoined, and the future's destructor would wait for a call that may be stuck.
  finish_hook.release();
  ender.join();
  ASSERT_TRUE(answered) << "job_status waited for the history";
  nlohmann::ordered_json status = asked.get();
  EXPECT_EQ(status["job"]["running"], true);
  EXPECT_TRUE(status["job"]["error"].is_null());
  EXPECT_EQ(status["progress"]["paused"], true);
  Job job = state_.job->copy();
  EXPECT_FALSE(job.running);
  EXPECT_EQ(job.error, "The backup drive is full.");
}

TEST_F(JobControl, AThreadThatCannotStartEndsTheJobAndSaysSo) {
  // Fails the way std::thread does when the system has no thread to give.
  ScopedThreadStarter no_threads([](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  HookLog log;
  HeldJob never;
  auto started = start_phone_job(state_, never.body(), log.hook());
  ASSERT_FALSE(started);
  // Only the start of the sentence is fixed; the rest is the system's own error text.
  EXPECT_THAT(started.error(), ::testing::StartsWith("Could not start the phone copy: "));
  Job job = state_.job->copy();
  EXPECT_FALSE(job.running);
  EXPECT_EQ(job.error, started.error());
  EXPECT_THAT(log.seen, ::testing::ElementsAre(started.error()));
  EXPECT_EQ(never.runs(), 0);
}

TEST_F(JobControl, ResultKeysComeOutSorted) {
  // Given out of order on purpose. nlohmann::json keeps an object's keys sorted, and the reply
  // must keep that order even though the status around it is an ordered_json.
  HeldJob held(nlohmann::json{{"when", 5}, {"ok", true}, {"bytes_added", 1}, {"dest", "E:\\"}});
  ASSERT_TRUE(start_backup_job(state_, held.body(), nullptr));
  held.finish(state_);
  EXPECT_EQ(dump_compact(job_status(state_)["job"]["result"]),
            R"({"bytes_added":1,"dest":"E:\\","ok":true,"when":5})");
}

TEST_F(JobControl, FinishedBackupReplyListsItsRunWithSortedKeys) {
  hv::Run run;
  run.when = 1'700'000'100;
  run.ok = true;
  run.message = "Finished, with 1 note";
  run.dest = "E:\\";
  run.files_new = 3;
  run.bytes_added = 4096;
  run.seconds = 12;
  run.problems = {"C:\\a.txt: could not be read"};
  PhoneRun phone;
  phone.name = "Pixel";
  phone.files = 2;
  run.phones = {phone};
  ASSERT_TRUE(start_backup_job(
      state_, [&](const AppState& s) { end_job_ok(*s.job, run_to_value(run)); }, nullptr));
  // Needed before run goes out of scope too, since the body holds it by reference.
  wait_until_ended(state_);
  EXPECT_EQ(
      dump_compact(job_status(state_)["job"]),
      R"({"running":false,"kind":"backup","phase":"Checking space","started":1700000000,)"
      R"("est_bytes":0,"est_files":0,"error":null,"result":{"bytes_added":4096,"dest":"E:\\",)"
      R"("ejected":false,"files_changed":0,"files_new":3,"kind":"","message":)"
      R"("Finished, with 1 note","ok":true,"phones":[{"also_in_backup":0,"bytes":0,"errors":[],)"
      R"("files":2,"folder":"","kept":0,"media":0,"name":"Pixel","newest":"","oldest":"",)"
      R"("on_phone_bytes":0,"on_phone_files":0,"problem":"","storage_free":0,"storage_total":0}],)"
      R"("problems":["C:\\a.txt: could not be read"],"seconds":12.0,"snapshot":"",)"
      R"("total_bytes":0,"total_files":0,"when":1700000100}})");
}

TEST_F(JobControl, AFailedBackupOrPhoneCopyLandsInTheHistory) {
  testing::TempPc pc;
  ASSERT_TRUE(start_phone_job(
      state_, [](const AppState&) { throw std::runtime_error("bad phone"); },
      history_failure_hook(RunKind::kPhone)));
  // The first job has to be over before the second can take the slot, which also fixes the order
  // of the two history entries.
  wait_until_ended(state_);
  ASSERT_TRUE(start_backup_job(
      state_,
      [](const AppState& s) {
        end_job_failed(*s.job, "Pick where to keep the backup first.",
                       history_failure_hook(RunKind::kBackup));
      },
      history_failure_hook(RunKind::kBackup)));
  wait_until_ended(state_);

  std::vector<hv::Run> history = load_history();
  ASSERT_EQ(history.size(), 2u);
  // The newest run comes first. Whole runs can be compared, time included, because the test clock
  // has not moved.
  EXPECT_EQ(history[0], failed_run(RunKind::kBackup, "Pick where to keep the backup first."));
  EXPECT_EQ(history[1],
            failed_run(RunKind::kPhone,
                       "The phone copy stopped because of an unexpected error: bad phone."));
}

TEST(FailedRun, HoldsOnlyWhenKindAndMessage) {
  platform::ManualClock clock(kNowMs);
  platform::ScopedClock scoped(clock);
  hv::Run expected;
  expected.when = kNowMs / 1000;
  expected.kind = RunKind::kPhone;
  expected.message = "The phone could not be saved.";
  expected.place = "";  // no backup folder, said outright
  EXPECT_EQ(failed_run(RunKind::kPhone, "The phone could not be saved."), expected);
}

}  // namespace
}  // namespace hv
