/*
 * Runs tasks on one worker through a bounded queue; a single condition variable signals new work,
 * freed room and closing alike, so each change wakes every waiter.
 */
#include "engine/serial_thread.h"

#include <algorithm>
#include <utility>

namespace hv {

SerialThread::SerialThread(size_t most_waiting, const ThreadMaker& start)
    : most_waiting_(std::max<size_t>(most_waiting, 1)),
      thread_(start_threads(1, start, [this] { work(); })) {}

SerialThread::~SerialThread() {
  try {
    finish();
  } catch (...) {
    // Told by finish() to a caller that asks; a destructor only waits.
  }
}

void SerialThread::hand(std::function<void()> task) {
  if (thread_.empty()) return task();
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return tasks_.size() < most_waiting_; });
  tasks_.push_back(std::move(task));
  changed_.notify_all();
}

void SerialThread::finish() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : thread_) t.join();
  thread_.clear();
  // The join leaves no other writer of error_; emptying it and thread_ lets the destructor call
  // finish() again harmlessly.
  std::exception_ptr error = std::exchange(error_, nullptr);
  if (error) std::rethrow_exception(error);
}

void SerialThread::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return closing_ || !tasks_.empty(); });
    // Tests the queue, not closing_, so tasks still waiting at closing run first.
    if (tasks_.empty()) return;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    changed_.notify_all();
    // Released so hand() can queue meanwhile and the catch below can lock mu_ without deadlock.
    lock.unlock();
    try {
      task();
    } catch (...) {
      std::lock_guard guard(mu_);
      if (!error_) error_ = std::current_exception();
    }
    lock.lock();
  }
}

}  // namespace hv
