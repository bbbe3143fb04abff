// Work that may wait on a volume for as long as the volume hangs, run where its caller waits for
// it no longer than a time limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace hv {

// Without a limit, the work runs on its caller's thread. With one, it runs on a thread of its
// own, one run per key at a time: a caller waits for the run no longer than the limit from its
// own arrival, nor past the run's deadline (its start plus the limit), and gets nothing past
// that. A caller that comes while a run of its key goes takes that run's answer; once the run is
// past its deadline, such a caller gets nothing at once, until the run ends. A run past its
// deadline is left to end alone, never stopped nor waited for: the work must own what it uses,
// as it may outlive its callers and this object. What the work throws reaches the callers that
// take its answer.
template <class T>
class BoundedRuns {
 public:
  using Clock = std::chrono::steady_clock;

  // How many callers wait for the run of `key` now.
  int callers_waiting(const std::string& key) const {
    std::lock_guard lock(state_->mu);
    auto it = state_->going.find(key);
    return it == state_->going.end() ? 0 : it->second->waiters;
  }

  std::optional<T> run(const std::string& key, std::optional<std::chrono::milliseconds> limit,
                       std::function<T()> work) {
    if (!limit) return work();
    const Clock::time_point mine = Clock::now() + *limit;
    std::unique_lock lock(state_->mu);
    std::shared_ptr<Run> going;
    if (auto it = state_->going.find(key); it != state_->going.end()) {
      going = it->second;
    } else {
      going = std::make_shared<Run>();
      going->deadline = mine;
      state_->going.emplace(key, going);
      try {
        std::thread([state = state_, key, going, work]() mutable {
          finish(*state, key, *going, work);
        }).detach();
      } catch (const std::system_error&) {
        // No thread to be had: the work is done here, for as long as it takes.
        lock.unlock();
        finish(*state_, key, *going, work);
        lock.lock();
      }
    }
    ++going->waiters;
    state_->ended.wait_until(lock, std::min(mine, going->deadline), [&] { return going->ended; });
    --going->waiters;
    if (!going->ended) return std::nullopt;
    if (going->thrown) std::rethrow_exception(going->thrown);
    return going->answer;
  }

 private:
  struct Run {
    Clock::time_point deadline;
    int waiters = 0;
    bool ended = false;
    std::optional<T> answer;  // once ended
    std::exception_ptr thrown;
  };
  struct State {
    std::mutex mu;
    std::condition_variable ended;
    std::map<std::string, std::shared_ptr<Run>> going;  // by key; none of them ended
  };

  static void finish(State& state, const std::string& key, Run& run, std::function<T()>& work) {
    std::optional<T> answer;
    std::exception_ptr thrown;
    try {
      answer.emplace(work());
    } catch (...) {
      thrown = std::current_exception();
    }
    std::lock_guard lock(state.mu);
    run.answer = std::move(answer);
    run.thrown = thrown;
    run.ended = true;
    state.going.erase(key);
    state.ended.notify_all();
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace hv
