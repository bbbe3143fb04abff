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

class AheadPool {
 public:
  explicit AheadPool(size_t threads);
  // Waits for the tasks already running; tasks not yet started are dropped (their futures
  // then report a broken promise).
  ~AheadPool();
  AheadPool(const AheadPool&) = delete;
  AheadPool& operator=(const AheadPool&) = delete;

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
