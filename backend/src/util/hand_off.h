// Items handed from one thread to another, in order, with at most a set number waiting: the
// giving side waits for room, so it never runs far ahead of the taking side.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>

namespace hv {

template <class T>
class HandOff {
 public:
  explicit HandOff(size_t most_waiting) : most_(most_waiting) {}

  // Waits for room; false once the hand-off was stopped.
  bool put(T item) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return stopped_ || items_.size() < most_; });
    if (stopped_) return false;
    items_.push_back(std::move(item));
    if (items_.size() == 1) ready_.notify_one();
    return true;
  }
  // Nothing more will come; `error` is what stopped the giver, if anything did.
  void end(std::exception_ptr error = nullptr) {
    std::lock_guard lock(mu_);
    ended_ = true;
    error_ = error;
    ready_.notify_one();
  }
  // Every item waiting, appended to `out`, waiting for one where there is none; false once
  // the hand-off was stopped, or the giver has ended and every item was taken, rethrowing
  // what stopped the giver.
  bool take(std::deque<T>& out) {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return stopped_ || ended_ || !items_.empty(); });
    if (stopped_) return false;
    if (items_.empty()) {
      if (error_) std::rethrow_exception(error_);
      return false;
    }
    for (T& item : items_) out.push_back(std::move(item));
    items_.clear();
    room_.notify_one();
    return true;
  }
  // Ends the hand-off from either side or from outside: a giver or taker waiting returns,
  // and every later put or take is refused.
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    room_.notify_all();
    ready_.notify_all();
  }

 private:
  const size_t most_;
  std::mutex mu_;
  std::condition_variable room_, ready_;
  std::deque<T> items_;
  bool ended_ = false, stopped_ = false;
  std::exception_ptr error_;
};

}  // namespace hv
