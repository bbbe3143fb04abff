// A few threads that run short tasks ahead of need, so listings of folders a walk will reach
// next are read while it works through the current one, and a report's walks run side by side.
// Tasks run in submission order as threads free up; their results are taken in whatever order
// the caller needs them.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace hv {

// Starts a thread running `body`, doing a job's own work when the caller does
// (platform::in_job_work); throws std::system_error when the system refuses one.
using ThreadMaker = std::function<std::thread(std::function<void()> body)>;
std::thread make_thread(std::function<void()> body);
// Starts up to `count` threads running `body`; fewer, possibly none, where the system refuses
// one. Starting threads only saves time, so callers go on with those there are.
std::vector<std::thread> start_threads(size_t count, const ThreadMaker& start,
                                       const std::function<void()>& body);

class AheadPool;

// A task handed to the pool ahead of need. Whoever needs its result first runs it: a pool
// thread that reaches it, or take() when no thread has begun it yet, so the caller never waits
// behind tasks queued before the one it needs (as it would on a busy machine), and a pool the
// system gave no thread still gives every result.
template <class T>
class Ahead {
 public:
  Ahead(AheadPool& pool, std::function<T()> task);
  // The result: runs the task here unless a pool thread has begun it, then waits for that.
  // Rethrows what the task threw. Call once.
  T take();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable done;
    enum { kWaiting, kRunning, kDone } stage = kWaiting;
    std::function<T()> task;
    std::optional<T> value;
    std::exception_ptr error;
  };
  // Runs the task unless someone has; false when someone has.
  static bool run_if_waiting(State& state);

  std::shared_ptr<State> state_;
};

// The threads a walk lists folders ahead on: as many as the cores, from 2 to 8.
size_t ahead_threads();

// A depth-first walk takes the folder pushed last first, so the folders nearest the top of
// `stack` are read ahead: `submit(folder)` starts one listing and gives its future, kept in
// `folder.ahead`. `ahead` counts the listings read ahead and not yet taken, at most `most`;
// the walk lowers it as it takes one.
template <class Folder, class Submit>
void read_ahead(std::vector<Folder>& stack, size_t& ahead, size_t most, Submit submit) {
  for (size_t i = stack.size(), looked = 0; i > 0 && ahead < most && looked < 2 * most;
       --i, ++looked) {
    Folder& next = stack[i - 1];
    if (next.ahead) continue;
    next.ahead = submit(next);
    ++ahead;
  }
}

class AheadPool {
 public:
  // Starts up to `threads` threads; when the system refuses one, the pool keeps those it
  // has, possibly none.
  explicit AheadPool(size_t threads, const ThreadMaker& start = make_thread);
  // Waits for the tasks already running; tasks not yet started are left to their take().
  ~AheadPool();
  AheadPool(const AheadPool&) = delete;
  AheadPool& operator=(const AheadPool&) = delete;

  size_t threads() const { return threads_.size(); }

 private:
  template <class T>
  friend class Ahead;

  void enqueue(std::function<void()> task);
  void work();

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

template <class T>
Ahead<T>::Ahead(AheadPool& pool, std::function<T()> task) : state_(std::make_shared<State>()) {
  state_->task = std::move(task);
  pool.enqueue([state = state_] { run_if_waiting(*state); });
}

template <class T>
bool Ahead<T>::run_if_waiting(State& state) {
  {
    std::lock_guard lock(state.mu);
    if (state.stage != State::kWaiting) return false;
    state.stage = State::kRunning;
  }
  std::optional<T> value;
  std::exception_ptr error;
  try {
    value.emplace(state.task());
  } catch (...) {
    error = std::current_exception();
  }
  {
    std::lock_guard lock(state.mu);
    state.value = std::move(value);
    state.error = error;
    state.stage = State::kDone;
  }
  state.done.notify_all();
  return true;
}

template <class T>
T Ahead<T>::take() {
  run_if_waiting(*state_);
  std::unique_lock lock(state_->mu);
  state_->done.wait(lock, [this] { return state_->stage == State::kDone; });
  if (state_->error) std::rethrow_exception(state_->error);
  return std::move(*state_->value);
}

}  // namespace hv
