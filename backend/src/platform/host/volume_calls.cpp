#include "platform/host/volume_calls.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace hv::platform {

struct VolumeCalls::State {
  struct Call {
    std::string what;
    std::type_index type;
    bool shared;
    std::chrono::steady_clock::time_point deadline;
    bool ended = false;
    Answer answer;    // once ended
    int waiters = 0;  // callers waiting for it besides the one that started it
  };
  std::mutex mu;
  std::condition_variable ended;
  std::map<std::string, std::shared_ptr<Call>> in_flight;  // by volume; none of them ended
};

VolumeCalls::VolumeCalls(std::chrono::milliseconds limit)
    : limit_(limit), state_(std::make_shared<State>()) {}

int VolumeCalls::callers_waiting(const std::string& volume) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->in_flight.find(volume);
  return it == state_->in_flight.end() ? 0 : it->second->waiters;
}

VolumeCalls::Answer VolumeCalls::run(const std::string& volume, const std::string& what,
                                     std::type_index type, bool shared,
                                     std::function<Answer()> call) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point mine = Clock::now() + limit_;
  std::unique_lock lock(state_->mu);
  for (;;) {
    auto it = state_->in_flight.find(volume);
    if (it == state_->in_flight.end()) break;
    std::shared_ptr<State::Call> running = it->second;
    // Stuck past its limit: the volume does not answer, and nobody waits on it again.
    if (Clock::now() >= running->deadline) return nullptr;
    ++running->waiters;
    state_->ended.wait_until(lock, std::min(mine, running->deadline),
                             [&] { return running->ended; });
    --running->waiters;
    if (!running->ended) return nullptr;
    if (shared && running->shared && running->type == type && running->what == what) {
      return running->answer;
    }
    // The volume answered another call: this one goes next, unless another caller went first.
  }
  auto started = std::make_shared<State::Call>(
      State::Call{what, type, shared, Clock::now() + limit_, false, nullptr});
  state_->in_flight.emplace(volume, started);
  std::thread([state = state_, volume, started, call = std::move(call)] {
    Answer answer = call();
    std::lock_guard done(state->mu);
    started->answer = std::move(answer);
    started->ended = true;
    state->in_flight.erase(volume);
    state->ended.notify_all();
  }).detach();
  state_->ended.wait_until(lock, mine, [&] { return started->ended; });
  return started->ended ? started->answer : nullptr;
}

}  // namespace hv::platform
