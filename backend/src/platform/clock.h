// The program's clocks: Unix time from the system clock and a monotonic clock for ages and
// time-outs. Tests install a ManualClock to run time forward instantly.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace hv::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t unix_ms() = 0;       // milliseconds since 1970-01-01 UTC
  virtual int64_t monotonic_ms() = 0;  // never goes back; its zero means nothing
  // Blocks the calling thread for `ms` of this clock's time.
  virtual void sleep_ms(int64_t ms) = 0;
};

Clock& clock();

// A clock that only moves when told to (or when something sleeps on it).
class ManualClock : public Clock {
 public:
  explicit ManualClock(int64_t unix_ms = 1'700'000'000'000) : unix_ms_(unix_ms) {}
  int64_t unix_ms() override;
  int64_t monotonic_ms() override;
  void sleep_ms(int64_t ms) override { advance_ms(ms); }
  void advance_ms(int64_t ms);
  void set_unix_ms(int64_t ms);

 private:
  std::mutex mu_;
  int64_t unix_ms_;
  int64_t mono_ms_ = 1'000'000;
};

// Installs a clock for one scope and puts the previous one back afterwards.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& c);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

}  // namespace hv::platform
