// Work that must end, run so that a hang fails its test instead of stopping the whole run.
#pragma once

#include <chrono>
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

}  // namespace hv::testing
