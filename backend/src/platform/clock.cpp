/*
 * Keeps one process-wide pointer to the clock in use, which starts at the real system clock and
 * which a ScopedClock swaps for as long as it lives.
 */
#include "platform/clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace hv::platform {
namespace {

class SystemClock final : public Clock {
 public:
  int64_t unix_ms() override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
  int64_t monotonic_ms() override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }
  void sleep_ms(int64_t ms) override {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
};

SystemClock g_system_clock;
std::atomic<Clock*> g_clock{&g_system_clock};

}  // namespace

Clock& clock() { return *g_clock.load(std::memory_order_acquire); }

int64_t ManualClock::unix_ms() {
  std::lock_guard lock(mu_);
  return unix_ms_;
}

int64_t ManualClock::monotonic_ms() {
  std::lock_guard lock(mu_);
  return mono_ms_;
}

// Both times move together, so ages and dates agree; set_unix_ms shifts the date alone.
void ManualClock::advance_ms(int64_t ms) {
  std::lock_guard lock(mu_);
  unix_ms_ += ms;
  mono_ms_ += ms;
}

void ManualClock::set_unix_ms(int64_t ms) {
  std::lock_guard lock(mu_);
  unix_ms_ = ms;
}

// The clock is borrowed and must outlive the scope. Nested scopes must end in reverse order, or an
// older clock is put back.
ScopedClock::ScopedClock(Clock& c) : previous_(g_clock.exchange(&c)) {}
ScopedClock::~ScopedClock() { g_clock.store(previous_); }

}  // namespace hv::platform
