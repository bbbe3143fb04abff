#include "lib/worker_pool.h"

#include <thread>
#include <utility>

namespace hv {

WorkerPool::WorkerPool(std::chrono::milliseconds keep_alive) : keep_alive_(keep_alive) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  wake_.notify_all();
  all_ended_.wait(lock, [&] { return workers_ == 0; });
}

void WorkerPool::submit(std::function<void()> task) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(task));
  // Every queued task needs a worker of its own that is not busy: an idle one that has not
  // been claimed yet, or a new one.
  if (queue_.size() <= idle_) {
    wake_.notify_one();
    return;
  }
  ++workers_;
  try {
    std::thread([this] { work(); }).detach();
  } catch (...) {
    --workers_;
    queue_.pop_back();
    throw;
  }
}

size_t WorkerPool::workers() const {
  std::lock_guard lock(mu_);
  return workers_;
}

void WorkerPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woken = wake_.wait_for(lock, keep_alive_, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woken) break;
      continue;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    // The task's captures go before the pool may be destroyed.
    task = nullptr;
    lock.lock();
  }
  --workers_;
  // Notified under the lock, so the destructor cannot finish before this thread lets go of it.
  all_ended_.notify_all();
}

}  // namespace hv
