#include "engine/run_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "jobs/job_control.h"
#include "platform/clock.h"

namespace hv {
namespace {

constexpr int64_t kLimit = 1000;

// Polls for `done` for up to 20 s of real time.
template <class F>
bool soon(F done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

AppState running_state() {
  AppState state = new_app_state();
  state.job->with([](Job& j) {
    j.running = true;
    j.kind = JobKind::kBackup;
  });
  return state;
}

TEST(RunWatch, APlaceThatStopsAnsweringEndsTheJobAndLeavesTheRunBehind) {
  platform::ManualClock clock;
  platform::ScopedClock installed(clock);
  AppState state = running_state();
  std::promise<void> place_back, run_back;
  std::shared_future<void> place = place_back.get_future().share();
  std::shared_future<void> run = run_back.get_future().share();
  std::atomic<int> failures{0};
  std::atomic<bool> started{false}, claimed_late{true}, told_to_stop{false};
  RunWatchSetup setup{kLimit,
                      {{"does not answer",
                        [place] {
                          place.wait();
                          return true;
                        },
                        {},
                        {}}},
                      [&](const std::string& error) {
                        EXPECT_EQ(error, "does not answer");
                        ++failures;
                      },
                      {}};
  std::thread job([&] {
    watch_run(state, setup, [&, run](const AppState& own, RunEnd& end) {
      own.progress->with([](Progress& p) { p.title = "Copying files"; });
      started = true;
      run.wait();  // stuck in the kernel
      told_to_stop = stop_asked(*own.progress) == "does not answer";
      own.progress->with([](Progress& p) { p.title = "Naming the copies"; });
      own.job->with([](Job& j) { j.phase = "Ejecting the drive"; });
      claimed_late = end.claim();
      if (claimed_late) end_job_ok(*own.job, nlohmann::json::object());
    });
  });
  ASSERT_TRUE(soon([&] { return started && state.progress->copy().title == "Copying files"; }));
  // Quiet for the limit, and the place, asked meanwhile, does not answer.
  ASSERT_TRUE(soon([&] {
    clock.advance_ms(kLimit);
    return !state.job->copy().running;
  }));
  job.join();  // the watch came back while the run is still stuck
  Job ended = state.job->copy();
  EXPECT_EQ(ended.error, "does not answer");
  EXPECT_EQ(failures, 1);

  // Woken, the run writes nothing more into the job's records.
  Progress shown = state.progress->copy();
  run_back.set_value();
  ASSERT_TRUE(soon([&] { return !claimed_late; }));
  EXPECT_TRUE(told_to_stop);
  EXPECT_EQ(state.job->copy(), ended);
  EXPECT_EQ(state.progress->copy(), shown);
  place_back.set_value();
}

TEST(RunWatch, ARunThatMovesOrIsPausedOrWhosePlaceAnswersIsLeftToEnd) {
  platform::ManualClock clock;
  platform::ScopedClock installed(clock);
  AppState state = running_state();
  std::atomic<int> asked{0}, taken{0};
  std::atomic<bool> started{false}, finish{false};
  RunWatchSetup setup{kLimit,
                      {{"does not answer",
                        [&] {
                          ++asked;
                          return true;
                        },
                        {},
                        {}}},
                      {},
                      [&] { ++taken; }};
  std::thread job([&] {
    watch_run(state, setup, [&](const AppState& own, RunEnd& end) {
      started = true;
      while (!finish) {
        // A pause set on the job reaches the run's own record.
        if (own.progress->copy().paused) {
          own.progress->with([](Progress& p) { p.done = 42; });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (end.claim()) end_job_ok(*own.job, nlohmann::json{{"files", 3}});
    });
  });
  // Quiet, but the place answers each time it is asked. Time moves on only once the watch has
  // taken in the last answer, however late the asking thread runs.
  ASSERT_TRUE(soon([&] { return started.load(); }));
  for (int n = 0; n < 3; ++n) {
    clock.advance_ms(kLimit);
    ASSERT_TRUE(soon([&] { return taken > n; }));
  }
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(state.job->copy().running);
  pause_job(state, true);
  ASSERT_TRUE(soon([&] { return state.progress->copy().done == 42; }));
  EXPECT_TRUE(state.progress->copy().paused);
  finish = true;
  job.join();
  Job ended = state.job->copy();
  EXPECT_FALSE(ended.running);
  EXPECT_EQ(ended.result, (nlohmann::json{{"files", 3}}));
  EXPECT_FALSE(ended.error);
}

// A run stuck for good on a drive whose every look at it gives up (false, at once, as the
// machine's look bounded in time gives while an earlier one is stuck), and whose device count
// moves while `moving` holds.
struct StuckRun {
  explicit StuckRun(platform::ManualClock& clock) : clock(clock) {
    setup.limit_ms = kLimit;
    WatchedVolume place;
    place.text = "does not answer";
    place.look = [asked = asked] {
      ++*asked;
      return false;
    };
    place.activity = [this] {
      ++reads;
      read = count.load();
      return std::optional<uint64_t>(read.load());
    };
    setup.volumes = {place};
    job = std::thread([this] {
      // The run may outlive this object once the watch has given up on it.
      watch_run(state, setup, [run = run, started = started](const AppState& own, RunEnd& end) {
        own.progress->with([](Progress& p) { p.title = "Copying files"; });
        *started = true;
        run.wait();
        if (end.claim()) end_job_ok(*own.job, nlohmann::json::object());
      });
    });
  }
  ~StuckRun() {
    run_back.set_value();
    if (job.joinable()) job.join();
  }
  // Time goes on, then the device takes bytes: the count moves, and the watch reads it.
  void device_moves_after(int64_t ms) {
    clock.advance_ms(ms);
    ++count;
    EXPECT_TRUE(soon([&] { return read == count; }));
  }
  // Time moves on until the job has ended; how much it took.
  int64_t until_ended() {
    int64_t moved = 0;
    EXPECT_TRUE(soon([&] {
      if (!state.job->copy().running) return true;
      clock.advance_ms(kLimit / 10);
      moved += kLimit / 10;
      return false;
    }));
    return moved;
  }

  platform::ManualClock& clock;
  AppState state = running_state();
  RunWatchSetup setup;
  std::promise<void> run_back;
  std::shared_future<void> run = run_back.get_future().share();
  std::shared_ptr<std::atomic<bool>> started = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);
  std::atomic<uint64_t> count{0}, read{0};
  std::atomic<int> reads{0};
  std::thread job;
};

TEST(RunWatch, ALookThatGivesUpIsNoAnswerAndADeviceTakingBytesIsMovement) {
  platform::ManualClock clock;
  platform::ScopedClock installed(clock);
  StuckRun stuck(clock);
  ASSERT_TRUE(soon([&] { return stuck.started->load(); }));
  // Two quiet looks since: the watch has taken in that the run began.
  int reads = stuck.reads;
  ASSERT_TRUE(soon([&] { return stuck.reads >= reads + 2; }));
  // Nothing moves but the device: the watch asks the place and is told nothing, yet the bytes
  // the device takes keep the run alive far past the limit.
  for (int n = 0; n < 20; ++n) stuck.device_moves_after(kLimit / 5);
  EXPECT_TRUE(stuck.state.job->copy().running);
  EXPECT_GE(*stuck.asked, 1);
  // The device stands: the looks that give up do not keep the run.
  EXPECT_GE(stuck.until_ended(), kLimit / 4);
  Job ended = stuck.state.job->copy();
  EXPECT_EQ(ended.error, "does not answer");
}

// A quiet run ends on the first volume that shows no life, with its text: a device that holds
// requests it does not complete, whatever its looks answer (the kernel answers them from
// memory), or a volume whose looks give up. Volumes that answer and hold nothing keep it going:
// the run may wait on something else (a phone).
TEST(RunWatch, AQuietRunEndsWithTheTextOfTheVolumeThatShowsNoLife) {
  struct Volume {
    bool answers;
    bool holds_requests;
  };
  struct Case {
    const char* name;
    Volume place;
    Volume source;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"a place whose device hangs with writes in flight", {true, true}, {true, false}, "place"},
      {"a source that does not answer", {true, false}, {false, false}, "source"},
      {"both", {false, false}, {false, false}, "place"},
      {"everything answers", {true, false}, {true, false}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ManualClock clock;
    platform::ScopedClock installed(clock);
    AppState state = running_state();
    auto volume = [](const Volume& v, const char* text) {
      WatchedVolume w;
      w.text = text;
      w.look = [v] { return v.answers; };
      w.activity = [] { return std::optional<uint64_t>(7); };
      w.holds_requests = [v] { return std::optional<bool>(v.holds_requests); };
      return w;
    };
    RunWatchSetup setup{kLimit, {volume(c.place, "place"), volume(c.source, "source")}, {}, {}};
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto started = std::make_shared<std::atomic<bool>>(false);
    std::thread job([&] {
      watch_run(state, setup, [released, started](const AppState& own, RunEnd& end) {
        own.progress->with([](Progress& p) { p.title = "Copying files"; });
        *started = true;
        released.wait();
        if (end.claim()) end_job_ok(*own.job, nlohmann::json::object());
      });
    });
    ASSERT_TRUE(soon([&] { return started->load(); }));
    for (int64_t moved = 0; moved < 5 * kLimit && state.job->copy().running; moved += kLimit / 20) {
      clock.advance_ms(kLimit / 20);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (c.error) {
      ASSERT_TRUE(soon([&] { return !state.job->copy().running; }));
      EXPECT_EQ(state.job->copy().error, c.error);
    } else {
      EXPECT_TRUE(state.job->copy().running);
    }
    release->set_value();
    job.join();
  }
}

TEST(RunWatch, WhatTheRunThrowsIsThrownOnTheJobThread) {
  AppState state = running_state();
  RunWatchSetup setup{kLimit, {}, {}, {}};
  EXPECT_THROW(
      watch_run(state, setup, [](const AppState&, RunEnd&) { throw std::runtime_error("boom"); }),
      std::runtime_error);
}

}  // namespace
}  // namespace hv
