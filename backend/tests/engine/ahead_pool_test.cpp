#include "engine/ahead_pool.h"

#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace hv {
namespace {

// A pool of one thread, held by a task until `release` counts down, so what is submitted after it
// waits.
struct HeldPool {
  HeldPool() {
    busy.emplace(pool, [this] {
      holding.count_down();
      release.wait();
      return 0;
    });
    holding.wait();
  }
  // Lets the pool go, unless the test did.
  ~HeldPool() {
    if (release.try_wait()) return;
    release.count_down();
  }

  std::latch holding{1}, release{1};
  AheadPool pool{1};  // goes first, its thread done with the latches
  std::optional<Ahead<int>> busy;
};

TEST(AheadPool, PoolThreadsRunTasksInTheOrderSubmittedAndKeepTheResultsTillTaken) {
  std::mutex mu;
  std::vector<int> order;
  std::vector<Ahead<int>> tasks;
  std::latch all_ran(1);
  HeldPool held;
  for (int i = 0; i < 5; ++i) {
    tasks.emplace_back(held.pool, [&, i] {
      {
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      if (i == 4) all_ran.count_down();
      return i * 10;
    });
  }
  held.release.count_down();
  all_ran.wait();
  for (int i = 4; i >= 0; --i) EXPECT_EQ(tasks[i].take(), i * 10);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(held.busy->take(), 0);
}

// The walk never waits behind tasks queued before the one it needs: one no thread has begun is
// run by take() itself, also once the pool has gone, and what it threw comes out of take().
TEST(AheadPool, TakeRunsATaskNoThreadHasBegunAndPassesOnWhatItThrew) {
  std::optional<Ahead<std::string>> queued, throwing;
  std::thread::id ran_on;
  {
    HeldPool held;
    queued.emplace(held.pool, [&] {
      ran_on = std::this_thread::get_id();
      return std::string("listing");
    });
    throwing.emplace(held.pool, []() -> std::string { throw std::runtime_error("unreadable"); });
    EXPECT_EQ(queued->take(), "listing");
    EXPECT_EQ(ran_on, std::this_thread::get_id());
  }
  EXPECT_THROW(throwing->take(), std::runtime_error);
}

}  // namespace
}  // namespace hv
