// Work that must end, run so that a hang fails its test instead of stopping the whole run, and
// state polled for in real time.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace hv::testing {

// Runs `body` on a thread of its own and waits for it to end, at most `limit` (generous: only a
// hang ever comes near it). True when it ended. A body still running then is let go, blocked
// where it hangs; the caller fails the test.
inline bool ends_within(std::function<void()> body,
                        std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> waited = ended->get_future();
  std::thread([body = std::move(body), ended] {
    body();
    ended->set_value();
  }).detach();
  return waited.wait_for(limit) == std::future_status::ready;
}

// Polls for `done` in real time; false once 30 s have passed (only a fault ever comes near it).
inline bool eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// The id of a process that has ended: a child's, once it is gone.
inline uint32_t ended_process() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<uint32_t>(child);
}

}  // namespace hv::testing
