// Makes moving bytes take as long as a shared rate says, for described machines that let a test
// watch a copy run. The rate is read at each move, so a changed rate reaches moves under way.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/clock.h"

namespace hv::platform {

class Pacer {
 public:
  explicit Pacer(std::shared_ptr<const std::atomic<uint64_t>> rate) : rate_(std::move(rate)) {}

  // True while a rate is set.
  bool active() const { return rate_ && rate_->load() > 0; }

  // Waits for `n` bytes moved at the rate (bytes per second; 0: no wait).
  void moved(size_t n) {
    uint64_t rate = rate_ ? rate_->load() : 0;
    if (rate == 0) return;
    // Whole milliseconds are slept; the rest is owed to the next move.
    owed_us_ += uint64_t{n} * 1'000'000 / rate;
    int64_t ms = static_cast<int64_t>(owed_us_ / 1000);
    owed_us_ -= static_cast<uint64_t>(ms) * 1000;
    clock().sleep_ms(ms);
  }

 private:
  std::shared_ptr<const std::atomic<uint64_t>> rate_;
  uint64_t owed_us_ = 0;
};

}  // namespace hv::platform
