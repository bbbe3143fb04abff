#include "engine/ahead_pool.h"

#include <algorithm>
#include <system_error>

#include "platform/job_work.h"

namespace hv {

std::thread make_thread(std::function<void()> body) {
  // A thread a job's work starts does that job's work too.
  return std::thread([job_work = platform::in_job_work(), body = std::move(body)] {
    platform::JobWorkScope scope(job_work);
    body();
  });
}

std::vector<std::thread> start_threads(size_t count, const ThreadMaker& start,
                                       const std::function<void()>& body) {
  std::vector<std::thread> threads;
  for (size_t i = 0; i < count; ++i) {
    try {
      threads.push_back(start(body));
    } catch (const std::system_error&) {
      break;
    }
  }
  return threads;
}

size_t ahead_threads() {
  // A listing of a disk not read lately mostly waits on the disk; more of them in flight end
  // sooner, so more threads than 4 pay where there are cores for them.
  size_t cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores, 2, 8);
}

AheadPool::AheadPool(size_t threads, const ThreadMaker& start)
    : threads_(start_threads(threads, start, [this] { work(); })) {}

AheadPool::~AheadPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    tasks_.clear();
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

void AheadPool::enqueue(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void AheadPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (stopping_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace hv
