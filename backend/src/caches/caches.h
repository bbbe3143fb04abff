// The process-wide caches that low modules must be able to drop: the search index, the data
// report and the size of the backup folder. Each slot holds a value of its owner's type, so
// this module knows nothing of what is cached.
#pragma once

#include <any>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace hv {

// One cached value with the monotonic time (ms) it was stored, behind its own lock.
class CacheSlot {
 public:
  template <class T>
  struct Entry {
    std::shared_ptr<const T> value;
    int64_t stored_ms = 0;
  };

  // The stored value when there is one of type T.
  template <class T>
  std::optional<Entry<T>> get() const {
    std::lock_guard lock(mu_);
    if (!value_.has_value()) return std::nullopt;
    const auto* held = std::any_cast<std::shared_ptr<const T>>(&value_);
    if (!held) return std::nullopt;
    return Entry<T>{*held, stored_ms_};
  }

  // Counts the clears so far. Read it before computing a value and hand it to put(), so a
  // value computed from data that changed meanwhile is not kept.
  uint64_t epoch() const {
    std::lock_guard lock(mu_);
    return epoch_;
  }

  // Stores `value` unless the slot was cleared since `epoch` was read; true when stored.
  template <class T>
  bool put(std::shared_ptr<const T> value, int64_t stored_ms, uint64_t epoch) {
    std::lock_guard lock(mu_);
    if (epoch != epoch_) return false;
    value_ = std::move(value);
    stored_ms_ = stored_ms;
    return true;
  }

  // Puts `value` in the place of what the slot held unless the slot was cleared since `epoch`
  // was read, and counts that as a clear, so a value computed before it is not kept over it;
  // true when stored.
  template <class T>
  bool replace(std::shared_ptr<const T> value, int64_t stored_ms, uint64_t epoch) {
    std::lock_guard lock(mu_);
    if (epoch != epoch_) return false;
    value_ = std::move(value);
    stored_ms_ = stored_ms;
    ++epoch_;
    return true;
  }

  // Empties the slot for a value on its way, unless the slot was cleared since `epoch` was read,
  // and counts that as a clear. Until the value arrives (arrive()) or the slot is cleared,
  // coming() is true, so a reader waits for it or tells it is not ready rather than computing
  // one of its own. The epoch to hand to arrive(); nothing when the slot was cleared meanwhile.
  std::optional<uint64_t> await_value(uint64_t epoch) {
    std::lock_guard lock(mu_);
    if (epoch != epoch_) return std::nullopt;
    value_.reset();
    stored_ms_ = 0;
    coming_ = true;
    return ++epoch_;
  }

  // Puts the value that was on its way; a null one does not come after all and leaves the slot
  // empty. Nothing is put when the slot was cleared, or awaited another value, since `epoch`;
  // true when put.
  template <class T>
  bool arrive(std::shared_ptr<const T> value, int64_t stored_ms, uint64_t epoch) {
    std::lock_guard lock(mu_);
    if (epoch != epoch_) return false;
    bool put = value != nullptr;
    if (put) {
      value_ = std::move(value);
      stored_ms_ = stored_ms;
    }
    coming_ = false;
    arrived_.notify_all();
    return put;
  }

  // Whether a value is on its way (await_value).
  bool coming() const {
    std::lock_guard lock(mu_);
    return coming_;
  }

  // Returns once no value is on its way. Values come from work in memory, never from a look at
  // a drive, so the wait is short.
  void wait_while_coming() const {
    std::unique_lock lock(mu_);
    arrived_.wait(lock, [this] { return !coming_; });
  }

  void clear() {
    std::lock_guard lock(mu_);
    value_.reset();
    stored_ms_ = 0;
    ++epoch_;
    coming_ = false;
    arrived_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::any value_;
  int64_t stored_ms_ = 0;
  uint64_t epoch_ = 0;
  bool coming_ = false;
};

CacheSlot& search_index_slot();
CacheSlot& report_slot();
CacheSlot& used_size_slot();

// Drop the search index (after every history record and when the backup place changes).
void clear_search_index();
// Drop the data report (before every settings write, after every backup and phone copy).
void clear_report_cache();
// Drop the measured size of the backup folder (after every backup and phone copy, and when
// the backup folder is renamed).
void forget_used_size();

}  // namespace hv
