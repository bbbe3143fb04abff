#include "util/bounded_runs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

#include "util/remembered_runs.h"

namespace hv {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(BoundedRuns, WithoutALimitTheWorkRunsOnTheCallersThread) {
  BoundedRuns<std::thread::id> runs;
  EXPECT_EQ(runs.run("k", std::nullopt, [] { return std::this_thread::get_id(); }),
            std::this_thread::get_id());
  EXPECT_THROW(
      runs.run("k", seconds(60), []() -> std::thread::id { throw std::runtime_error("x"); }),
      std::runtime_error);
}

// Work that waits until released, as a call on a volume that hangs; it owns what it uses.
struct Held {
  std::shared_ptr<std::latch> release = std::make_shared<std::latch>(1);
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  std::function<int()> work(int answer) const {
    return [release = release, runs = runs, answer] {
      ++*runs;
      release->wait();
      return answer;
    };
  }
};

TEST(BoundedRuns, OneRunPerKeyServesEveryCallerThatComesWhileItGoes) {
  BoundedRuns<int> runs;
  Held held;
  auto first =
      std::async(std::launch::async, [&] { return runs.run("k", seconds(60), held.work(7)); });
  while (runs.callers_waiting("k") == 0) std::this_thread::yield();
  auto second =
      std::async(std::launch::async, [&] { return runs.run("k", seconds(60), held.work(8)); });
  while (runs.callers_waiting("k") < 2) std::this_thread::yield();
  EXPECT_EQ(runs.run("other", seconds(60), [] { return 3; }), 3);  // another key runs apart
  held.release->count_down();
  EXPECT_EQ(first.get(), 7);
  EXPECT_EQ(second.get(), 7);
  EXPECT_EQ(*held.runs, 1);
}

TEST(BoundedRuns, ARunPastItsLimitIsLeftToEndAloneAndWaitedForNoMore) {
  BoundedRuns<int> runs;
  Held held;
  EXPECT_EQ(runs.run("k", milliseconds(20), held.work(7)), std::nullopt);
  // Past its deadline the run holds up no one, whatever limit the caller comes with, and no
  // second run starts beside it.
  EXPECT_EQ(runs.run("k", seconds(600), held.work(8)), std::nullopt);
  EXPECT_EQ(*held.runs, 1);
  held.release->count_down();
  // Once it has ended, the next caller starts a run of its own. A caller that comes just as it
  // ends may still take its answer.
  std::optional<int> next;
  while ((next = runs.run("k", seconds(60), [] { return 9; })) != 9) {
    EXPECT_TRUE(!next || *next == 7);
    std::this_thread::yield();
  }
}

TEST(RememberedRuns, PastItsDeadlineACallerTakesTheLastAnswerWhileTheRunIsYoung) {
  using Clock = std::chrono::steady_clock;
  RememberedRuns<int> runs;
  Held first;
  // Nothing is known before a run has ended.
  EXPECT_FALSE(runs.run("k", Clock::now(), seconds(60), first.work(7)));
  first.release->count_down();
  std::optional<Remembered<int>> got;
  do {
    got = runs.run("k", Clock::now() + seconds(60), seconds(60), [] { return 8; });
  } while (!got || got->value != 8);
  EXPECT_TRUE(got->fresh);

  // A run that has not ended by the caller's deadline: the last answer, while the run is young.
  Held slow;
  for (int i = 0; i < 2; ++i) {
    got = runs.run("k", Clock::now(), seconds(60), slow.work(9));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value, 8);
    EXPECT_FALSE(got->fresh);
  }
  slow.release->count_down();

  // Once a run is older than its stale_after, what was found before stands for nothing, however
  // long the caller would wait.
  Held stuck;
  do {
    got = runs.run("k", Clock::now() + seconds(600), milliseconds(20), stuck.work(10));
  } while (got && got->value == 9);  // the slow run's answer, taken as it ended
  EXPECT_FALSE(got);
  stuck.release->count_down();
}

}  // namespace
}  // namespace hv
