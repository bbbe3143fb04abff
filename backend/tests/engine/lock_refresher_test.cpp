#include "engine/lock_refresher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "testing/time_limit.h"

namespace hv {
namespace {

using testing::eventually;

constexpr RefreshTimes kTimes{.every_ms = 30'000, .limit_ms = 20'000};

// The texts the refresher told of a lost lock.
struct Seen {
  std::mutex mu;
  std::vector<std::string> lost;
  std::vector<std::string> copy() {
    std::lock_guard lock(mu);
    return lost;
  }
  std::function<void(std::string)> teller() {
    return [this](std::string text) {
      std::lock_guard lock(mu);
      lost.push_back(std::move(text));
    };
  }
};

// Refreshes come at their pace; the first that finds the lock lost is told once, and ends them.
TEST(LockRefresher, RefreshesAtItsPaceUntilTheLockIsLost) {
  platform::ManualClock clock;
  platform::ScopedClock scoped(clock);
  std::atomic<int> refreshes{0};
  std::atomic<bool> taken{false};
  Seen seen;
  LockRefresher refresher(
      [&]() -> std::optional<std::string> {
        ++refreshes;
        if (taken) return "taken";
        return std::nullopt;
      },
      seen.teller(), "no answer", kTimes);
  clock.advance_ms(kTimes.every_ms);
  EXPECT_TRUE(eventually([&] { return refreshes == 1; }));
  taken = true;
  clock.advance_ms(kTimes.every_ms);
  EXPECT_TRUE(eventually([&] { return !seen.copy().empty(); }));
  clock.advance_ms(10 * kTimes.every_ms);
  EXPECT_EQ(seen.copy(), std::vector<std::string>{"taken"});
  EXPECT_EQ(refreshes, 2);
}

// A refresh stuck in a drive that does not answer is given up once its limit has passed with
// the drive's device standing still, and the refresher ends without waiting for it. While the
// device takes bytes (a slow stick writing out a flush ahead of the refresh) it is waited for.
TEST(LockRefresher, ARefreshThatHangsIsGivenUpOnceItsDriveStandsStill) {
  struct Case {
    const char* name;
    bool has_device;
  };
  for (const Case& c : {Case{"no device to watch", false}, Case{"a device", true}}) {
    SCOPED_TRACE(c.name);
    platform::ManualClock clock;
    platform::ScopedClock scoped(clock);
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto started = std::make_shared<std::atomic<bool>>(false);
    std::atomic<uint64_t> device{0};
    std::atomic<int> looks{0};
    platform::DeviceActivity activity;
    if (c.has_device) {
      activity = [&]() -> std::optional<uint64_t> {
        ++looks;
        return device.load();
      };
    }
    Seen seen;
    {
      LockRefresher refresher(
          [released, started]() -> std::optional<std::string> {
            *started = true;
            released.wait();
            return std::nullopt;
          },
          seen.teller(), "no answer", kTimes, activity);
      clock.advance_ms(kTimes.every_ms);
      ASSERT_TRUE(eventually([&] { return started->load(); }));
      if (c.has_device) {
        // Three limits with the device moving in each: still waited for.
        for (int i = 0; i < 3; ++i) {
          int before = looks;
          ++device;
          clock.advance_ms(kTimes.limit_ms);
          ASSERT_TRUE(eventually([&] { return looks > before; }));
          EXPECT_TRUE(seen.copy().empty());
        }
      }
      clock.advance_ms(kTimes.limit_ms);
      EXPECT_TRUE(eventually([&] { return !seen.copy().empty(); }));
    }
    EXPECT_EQ(seen.copy(), std::vector<std::string>{"no answer"});
    release->set_value();
  }
}

// However busy the device, a refresh that never ends is given up before another program could
// take the lock as stale: the holder stops writing before anyone else may start.
TEST(LockRefresher, ARefreshIsGivenUpBeforeTheLockCouldGoStale) {
  platform::ManualClock clock;
  platform::ScopedClock scoped(clock);
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto started = std::make_shared<std::atomic<bool>>(false);
  std::atomic<uint64_t> device{0};
  std::atomic<int> looks{0};
  Seen seen;
  {
    LockRefresher refresher(
        [released, started]() -> std::optional<std::string> {
          *started = true;
          released.wait();
          return std::nullopt;
        },
        seen.teller(), "no answer", kTimes,
        [&]() -> std::optional<uint64_t> {
          ++looks;
          return ++device;
        });
    // Taken at 0; its only refresh begins at every_ms and never ends.
    int64_t now = 0;
    clock.advance_ms(kTimes.every_ms);
    now += kTimes.every_ms;
    ASSERT_TRUE(eventually([&] { return started->load(); }));
    while (now + kTimes.limit_ms < kTimes.give_up_ms) {
      int before = looks;
      clock.advance_ms(kTimes.limit_ms);
      now += kTimes.limit_ms;
      ASSERT_TRUE(eventually([&] { return looks > before; }));
      ASSERT_TRUE(seen.copy().empty()) << "given up at " << now << " ms";
    }
    clock.advance_ms(kTimes.limit_ms);
    now += kTimes.limit_ms;
    EXPECT_TRUE(eventually([&] { return !seen.copy().empty(); }));
    EXPECT_LT(now + kTimes.every_ms, platform::kStillLockMs);
  }
  EXPECT_EQ(seen.copy(), std::vector<std::string>{"no answer"});
  release->set_value();
}

}  // namespace
}  // namespace hv
