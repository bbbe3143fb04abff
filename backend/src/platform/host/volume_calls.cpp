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
    Clock::time_point overdue;     // the limit past the call's start
    // For a job's own callers: the limit past the call's start, or past the last look that
    // found the device moved.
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

VolumeCalls::~VolumeCalls() { std::lock_guard lock(state_->mu); }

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
  // Whether this caller still waits for `c`, which has not ended: a job's own while the device
  // moves; any other while `c` is within its limit and the caller within its own.
  auto waits_for = [&](State::Call& c, Clock::time_point now) {
    return patient ? c.going(now, limit_) : now < std::min(mine, c.overdue);
  };
  // Waits for `c` to end, as long as this caller waits for it; false when it gives up.
  auto wait = [&](std::unique_lock<std::mutex>& lock, State::Call& c) {
    state_->ended.wait_until(lock, patient ? c.deadline : std::min(mine, c.overdue),
                             [&] { return c.ended; });
    return c.ended || waits_for(c, Clock::now());
  };
  std::unique_lock lock(state_->mu);
  for (;;) {
    auto it = state_->in_flight.find(volume);
    if (it == state_->in_flight.end()) break;
    std::shared_ptr<State::Call> running = it->second;
    // Stuck past its limit: the volume does not answer, and nobody waits on it again.
    if (!waits_for(*running, Clock::now())) return nullptr;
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
  const Clock::time_point overdue = Clock::now() + limit_;
  auto started = std::make_shared<State::Call>(State::Call{
      what, type, shared, std::move(activity), std::nullopt, overdue, overdue, false, nullptr});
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
