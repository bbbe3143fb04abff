#include "util/hand_off.h"

#include <gtest/gtest.h>

#include <deque>
#include <latch>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testing/time_limit.h"

namespace hv {
namespace {

// Everything the taking side gets until take() says no more.
std::vector<int> take_all(HandOff<int>& hand_off) {
  std::vector<int> got;
  std::deque<int> batch;
  while (hand_off.take(batch)) {
    got.insert(got.end(), batch.begin(), batch.end());
    batch.clear();
  }
  return got;
}

TEST(HandOff, ItemsArriveInTheOrderGivenThoughTheGiverWaitsForRoom) {
  HandOff<int> hand_off(2);
  std::thread giver([&] {
    for (int i = 0; i < 1000; ++i) {
      if (!hand_off.put(i)) return;
    }
    hand_off.end();
  });
  std::vector<int> got = take_all(hand_off);
  giver.join();
  std::vector<int> expected(1000);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(got, expected);
}

TEST(HandOff, WhatStoppedTheGiverComesAfterTheItemsItGave) {
  HandOff<int> hand_off(4);
  ASSERT_TRUE(hand_off.put(1));
  ASSERT_TRUE(hand_off.put(2));
  hand_off.end(std::make_exception_ptr(std::runtime_error("disk gone")));
  std::deque<int> batch;
  ASSERT_TRUE(hand_off.take(batch));
  EXPECT_EQ(batch, (std::deque<int>{1, 2}));
  EXPECT_THROW(
      {
        try {
          hand_off.take(batch);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "disk gone");
          throw;
        }
      },
      std::runtime_error);
}

// A stop from another thread returns a giver waiting for room and a taker waiting for an item
// (the taker is what a walk whose visit throws waits on), and refuses both sides from then on.
TEST(HandOff, AStopReturnsAWaitingGiverAndAWaitingTaker) {
  struct Case {
    const char* what;
    bool giver;
  } cases[] = {{"giver", true}, {"taker", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Shared with the waiting side, which a hang leaves blocked for good.
    auto hand_off = std::make_shared<HandOff<int>>(1);
    if (c.giver) {
      ASSERT_TRUE(hand_off->put(0));
    }
    auto answer = std::make_shared<bool>(true);
    std::latch about_to_wait(1);
    std::thread stopper([&] {
      about_to_wait.wait();
      hand_off->stop();
    });
    bool ended = testing::ends_within([hand_off, answer, &about_to_wait, giver = c.giver] {
      about_to_wait.count_down();
      std::deque<int> batch;
      *answer = giver ? hand_off->put(1) : hand_off->take(batch);
    });
    stopper.join();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(*answer);
    std::deque<int> batch;
    EXPECT_FALSE(hand_off->put(2));
    EXPECT_FALSE(hand_off->take(batch));
    EXPECT_TRUE(batch.empty());
  }
}

}  // namespace
}  // namespace hv
