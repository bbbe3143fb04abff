#include "platform/host/volume_calls.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/job_work.h"

namespace hv::platform {

using Clock = std::chrono::steady_clock;

struct VolumeCalls::State {
  struct Call {
    std::string what;
    std::type_index type;
    bool shared;
    Activity activity;
    std::optional<uint64_t> seen;  // the device's count when last looked at
    // The limit past the call's start, or past the last look that found the device moved.
    Clock::time_point deadline;
    bool ended = false;
    Answer answer;    // once ended
    int waiters = 0;  // callers waiting for it besides the one that started it

    // Whether the call may still answer at `now`: within its deadline, or past it on a volume
    // whose device has moved since it was last looked at, which moves the deadline on.
    bool going(Clock::time_point now, std::chrono::milliseconds limit) {
      if (now < deadline) return true;
      if (!activity) return false;
      std::optional<uint64_t> count = activity();
      if (!count || count == seen) return false;
      seen = count;
      deadline = now + limit;
      return true;
    }
  };
  std::mutex mu;
  std::condition_variable ended;
  std::map<std::string, std::shared_ptr<Call>> in_flight;  // by volume; none of them ended
};

VolumeCalls::VolumeCalls(std::chrono::milliseconds limit, ActivityOf activity_of)
    : limit_(limit), activity_of_(std::move(activity_of)), state_(std::make_shared<State>()) {}

int VolumeCalls::callers_waiting(const std::string& volume) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->in_flight.find(volume);
  return it == state_->in_flight.end() ? 0 : it->second->waiters;
}

VolumeCalls::Answer VolumeCalls::run(const std::string& volume, const std::string& what,
                                     std::type_index type, bool shared,
                                     std::function<Answer()> call) {
  const Clock::time_point mine = Clock::now() + limit_;
  const bool patient = in_job_work();
  // Found before the lock is taken: the machine finds it in its mount table.
  Activity activity = activity_of_ ? activity_of_(volume) : Activity{};
  // Waits for `c` to end, up to its deadline and, unless patient, no longer than this caller's
  // own limit; false when this caller gives up on it.
  auto wait = [&](std::unique_lock<std::mutex>& lock, State::Call& c) {
    state_->ended.wait_until(lock, patient ? c.deadline : std::min(mine, c.deadline),
                             [&] { return c.ended; });
    if (c.ended) return true;
    Clock::time_point now = Clock::now();
    return (patient || now < mine) && c.going(now, limit_);
  };
  std::unique_lock lock(state_->mu);
  for (;;) {
    auto it = state_->in_flight.find(volume);
    if (it == state_->in_flight.end()) break;
    std::shared_ptr<State::Call> running = it->second;
    // Stuck past its limit: the volume does not answer, and nobody waits on it again.
    if (!running->going(Clock::now(), limit_)) return nullptr;
    ++running->waiters;
    bool waited = true;
    while (waited && !running->ended) waited = wait(lock, *running);
    --running->waiters;
    if (!waited) return nullptr;
    if (shared && running->shared && running->type == type && running->what == what) {
      return running->answer;
    }
    // The volume answered another call: this one goes next, unless another caller went first.
  }
  auto started = std::make_shared<State::Call>(State::Call{what, type, shared, std::move(activity),
                                                           std::nullopt, Clock::now() + limit_,
                                                           false, nullptr});
  if (started->activity) started->seen = started->activity();
  state_->in_flight.emplace(volume, started);
  std::thread([state = state_, volume, started, call = std::move(call)] {
    Answer answer = call();
    std::lock_guard done(state->mu);
    started->answer = std::move(answer);
    started->ended = true;
    state->in_flight.erase(volume);
    state->ended.notify_all();
  }).detach();
  while (!started->ended) {
    if (!wait(lock, *started)) return nullptr;
  }
  return started->answer;
}

}  // namespace hv::platform
