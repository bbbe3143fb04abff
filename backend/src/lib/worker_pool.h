// The pool of blocking workers that runs the bodies of the asynchronous commands. It grows
// whenever no worker is idle, so a body that waits for hours (a folder dialog, a dead network)
// never holds up another; workers idle for a while end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace hv {

class WorkerPool {
 public:
  static constexpr std::chrono::milliseconds kDefaultKeepAlive{10'000};

  explicit WorkerPool(std::chrono::milliseconds keep_alive = kDefaultKeepAlive);
  // Waits for every task taken so far to end.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on an idle worker, or on a new one when none is idle; never waits for it.
  // `task` must not throw. A std::system_error escapes when no thread can be started.
  void submit(std::function<void()> task);

  // How many workers live now, busy or idle.
  size_t workers() const;

 private:
  void work();

  const std::chrono::milliseconds keep_alive_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable all_ended_;
  std::deque<std::function<void()>> queue_;
  size_t workers_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace hv
