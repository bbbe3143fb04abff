#include "engine/lock_refresher.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/clock.h"
#include "util/exception_text.h"

namespace hv {
namespace {

// How often the thread looks at the installed clock while it waits: a clock a test moves on
// is seen this soon, and a stop no later.
constexpr std::chrono::milliseconds kLook{100};

}  // namespace

// Shared with a refresh in flight, which may outlive the refresher.
struct LockRefresher::State {
  std::mutex mu;
  std::condition_variable changed;
  bool stopping = false;
  bool in_flight = false;
  std::optional<std::string> lost;  // what the last refresh that ended found
};

LockRefresher::LockRefresher(Refresh refresh, Lost lost, std::string no_answer, RefreshTimes times,
                             platform::DeviceActivity activity)
    : refresh_(std::move(refresh)),
      lost_(std::move(lost)),
      no_answer_(std::move(no_answer)),
      times_(times),
      activity_(std::move(activity)),
      first_(platform::clock().monotonic_ms() + times.every_ms),
      state_(std::make_shared<State>()),
      thread_([this] { loop(); }) {}

LockRefresher::~LockRefresher() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  thread_.join();
}

void LockRefresher::loop() {
  auto& clock = platform::clock();
  int64_t next = first_;
  int64_t deadline = 0;
  // When the lock's time was last known to move: as it was taken, then as each refresh that
  // ended well began.
  int64_t moved = first_ - times_.every_ms;
  int64_t began = 0;  // the refresh in flight's start
  bool awaited = false;
  std::optional<uint64_t> seen;  // the device's counts as the refresh in flight last was
  std::unique_lock lock(state_->mu);
  for (;;) {
    state_->changed.wait_for(lock, kLook);
    if (state_->stopping) return;
    int64_t now = clock.monotonic_ms();
    if (state_->in_flight) {
      if (now < deadline) continue;
      std::optional<uint64_t> count = activity_ ? activity_() : std::nullopt;
      if (count && count != seen && now - moved < times_.give_up_ms) {
        seen = count;
        deadline = std::min(now + times_.limit_ms, moved + times_.give_up_ms);
        continue;
      }
      lock.unlock();
      lost_(no_answer_);
      return;
    }
    if (state_->lost) {
      std::string text = std::move(*state_->lost);
      lock.unlock();
      lost_(std::move(text));
      return;
    }
    if (awaited) moved = began;
    awaited = false;
    if (now < next) continue;
    next = now + times_.every_ms;
    deadline = std::min(now + times_.limit_ms, moved + times_.give_up_ms);
    seen = activity_ ? activity_() : std::nullopt;
    state_->in_flight = true;
    began = now;
    awaited = true;
    try {
      std::thread([state = state_, refresh = refresh_] {
        std::optional<std::string> found;
        try {
          found = refresh();
        } catch (...) {
          found = "The lock could not be kept: " + exception_text(std::current_exception());
        }
        {
          std::lock_guard done(state->mu);
          state->in_flight = false;
          state->lost = std::move(found);
        }
        state->changed.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had now: tried again at the next turn.
      state_->in_flight = false;
      awaited = false;
    }
  }
}

}  // namespace hv
