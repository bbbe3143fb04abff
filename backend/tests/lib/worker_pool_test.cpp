/*
 * Checks that a worker pool grows when its tasks block, lets idle workers end, and finishes
 * accepted tasks before it is destroyed. Tasks signal through latches, semaphores and counters,
 * and the waits on them are bounded so that a stuck pool fails the test.
 */
#include "lib/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <semaphore>
#include <thread>

namespace hv {
namespace {

using namespace std::chrono_literals;

// Waits in real time for `done`, failing the test after 10 s.
template <class F>
bool eventually(F done) {
  auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(WorkerPool, TasksThatNeverReturnDoNotStarveTheNext) {
  std::latch release(1);
  std::atomic<int> blocked{0};
  std::binary_semaphore ran(0);
  {
    WorkerPool pool;
    // More waiting bodies than any fixed pool would hold.
    for (int i = 0; i < 64; ++i) {
      pool.submit([&] {
        ++blocked;
        release.wait();
      });
    }
    pool.submit([&] { ran.release(); });
    // A failure here must not leave the test, because the blocked tasks still need the release
    // below.
    EXPECT_TRUE(ran.try_acquire_for(10s));
    EXPECT_TRUE(eventually([&] { return blocked == 64; }));
    // The 64 blocked workers plus the one that ran the last task.
    EXPECT_GE(pool.workers(), 65u);
    // Must come before the scope closes: the pool's destructor waits for its tasks, and these wait
    // for the latch.
    release.count_down();
  }
}

TEST(WorkerPool, IdleWorkersEndAfterTheKeepAliveAndNewOnesStartLater) {
  WorkerPool pool(50ms);
  for (int i = 0; i < 5; ++i) {
    std::binary_semaphore done(0);
    pool.submit([&] { done.release(); });
    ASSERT_TRUE(done.try_acquire_for(10s));
  }
  // Reaching zero proves that the next task needs a newly started worker.
  EXPECT_TRUE(eventually([&] { return pool.workers() == 0; }));

  std::binary_semaphore again(0);
  pool.submit([&] { again.release(); });
  EXPECT_TRUE(again.try_acquire_for(10s));
}

TEST(WorkerPool, DestructionWaitsForTheTasksItTook) {
  auto finished = std::make_shared<std::atomic<int>>(0);
  {
    WorkerPool pool;
    for (int i = 0; i < 3; ++i) {
      pool.submit([finished] {
        std::this_thread::sleep_for(20ms);
        ++*finished;
      });
    }
  }
  // Read after the inner scope has destroyed the pool, with no other wait for the tasks.
  EXPECT_EQ(*finished, 3);
}

}  // namespace
}  // namespace hv
