/*
 * Checks what SerialThread gives its callers: handed tasks run one after another off the caller's
 * thread, finish() waits for them and rethrows the first failure, and when no thread can be made
 * each task runs inside hand() itself.
 */
#include "engine/serial_thread.h"

#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace hv {
namespace {

TEST(SerialThread, RunsTasksInOrderOffTheCallersThreadWhileTheCallerGoesOn) {
  std::latch release{1};
  std::vector<int> order;
  std::vector<std::thread::id> ran_on;
  SerialThread serial(2);
  // The first task holds the thread: handing over more does not wait for it.
  serial.hand([&] { release.wait(); });
  for (int i = 0; i < 2; ++i) {
    serial.hand([&, i] {
      order.push_back(i);
      ran_on.push_back(std::this_thread::get_id());
    });
  }
  // Has to come before finish(), which waits for the tasks: the first one would otherwise wait on
  // the latch forever. Because finish() waits, order and ran_on can be read below without a lock.
  release.count_down();
  serial.finish();
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  for (auto id : ran_on) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(SerialThread, TheFirstTaskThatThrewIsToldOnceAllHaveRun) {
  SerialThread serial(1);
  int ran = 0;
  serial.hand([&] {
    ++ran;
    throw std::runtime_error("first");
  });
  serial.hand([] { throw std::runtime_error("second"); });
  serial.hand([&] { ++ran; });
  try {
    serial.finish();
    ADD_FAILURE() << "nothing was told";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
  // The first and third tasks count, so 2 shows that a throw does not stop the tasks behind it.
  EXPECT_EQ(ran, 2);
}

TEST(SerialThread, WithoutAThreadEachTaskRunsOnTheCallersThread) {
  ThreadMaker refuse = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  SerialThread serial(1, refuse);
  std::thread::id ran_on;
  serial.hand([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_THROW(serial.hand([] { throw std::runtime_error("told at once"); }), std::runtime_error);
  // Throws nothing here, since hand() has already told the failure.
  serial.finish();
}

}  // namespace
}  // namespace hv
