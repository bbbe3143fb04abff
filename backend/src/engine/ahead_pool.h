// A few threads that run short tasks ahead of a walk, so listings of folders the walk will
// reach next are read while it works through the current one. Tasks run in submission order
// as threads free up; their results are taken in whatever order the walk needs them.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace hv {

// Starts a thread running `body`; throws std::system_error when the system refuses one.
using ThreadMaker = std::function<std::thread(std::function<void()> body)>;
std::thread make_thread(std::function<void()> body);

class AheadPool {
 public:
  // Starts up to `threads` threads; when the system refuses one, the pool keeps those it
  // has, possibly none. Submit only while threads() is not 0: nothing would run the task.
  explicit AheadPool(size_t threads, const ThreadMaker& start = make_thread);
  // Waits for the tasks already running; tasks not yet started are dropped (their futures
  // then report a broken promise).
  ~AheadPool();
  AheadPool(const AheadPool&) = delete;
  AheadPool& operator=(const AheadPool&) = delete;

  size_t threads() const { return threads_.size(); }

  template <class T>
  std::future<T> submit(std::function<T()> task) {
    auto packaged = std::make_shared<std::packaged_task<T()>>(std::move(task));
    std::future<T> result = packaged->get_future();
    enqueue([packaged] { (*packaged)(); });
    return result;
  }

 private:
  void enqueue(std::function<void()> task);
  void work();

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace hv
