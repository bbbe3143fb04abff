#include "engine/run_watch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "jobs/job_control.h"
#include "platform/clock.h"
#include "platform/job_work.h"

namespace hv {
namespace {

// How often the job's records are looked at.
constexpr auto kLook = std::chrono::milliseconds(50);

// What the run shares with the watch; owned by both, as the run's thread may outlive the watch.
struct Watched final : RunEnd {
  bool claim() override { return !claimed.exchange(true); }

  AppState own;
  std::atomic<bool> claimed{false};
  std::mutex mu;  // guards what follows
  std::condition_variable ended;
  bool done = false;
  std::exception_ptr thrown;
};

// One call on the place, on a thread left behind when the call does not come back.
struct Asked {
  std::atomic<bool> ended{false};
  std::atomic<bool> answered{false};
};

std::shared_ptr<Asked> ask(const std::function<bool()>& ask_place) {
  auto asked = std::make_shared<Asked>();
  std::thread([asked, ask_place] {
    bool answered = true;
    try {
      if (ask_place) answered = ask_place();
    } catch (...) {
      // An answer all the same.
    }
    asked->answered = answered;
    asked->ended = true;
  }).detach();
  return asked;
}

// What shows the run moving.
struct Seen {
  std::string phase;
  std::string title;
  std::string current;
  uint64_t done = 0;
  uint64_t total = 0;
  bool paused = false;
  bool operator==(const Seen&) const = default;
};

Seen seen_in(const AppState& state) {
  Job job = state.job->copy();
  Progress p = state.progress->copy();
  return {job.phase, p.title, p.current, p.done, p.total, p.paused};
}

}  // namespace

void watch_run(const AppState& state, const RunWatchSetup& setup, WatchedBody body) {
  auto watched = std::make_shared<Watched>();
  watched->own =
      AppState{Locked<Job>::view_of(state.job), Locked<Progress>::view_of(state.progress)};
  auto activity = [&]() -> std::optional<uint64_t> {
    return setup.activity ? setup.activity() : std::nullopt;
  };
  // The quiet time starts before the run does.
  Seen last = seen_in(state);
  std::optional<uint64_t> last_activity = activity();
  int64_t moved_at = platform::clock().monotonic_ms();
  std::thread([watched, body = std::move(body)] {
    platform::JobWorkScope job_work;
    std::exception_ptr thrown;
    try {
      body(watched->own, *watched);
    } catch (...) {
      thrown = std::current_exception();
    }
    std::lock_guard lock(watched->mu);
    watched->thrown = thrown;
    watched->done = true;
    watched->ended.notify_all();
  }).detach();

  // The place is asked once the run has been quiet for half the limit, and again while it gives
  // up, one look at a time; a look is given a quarter of the limit. The device's count keeps a
  // quiet run alive while it moves at least every quarter of the limit: a device busy writing out
  // moves all the time, while the kernel may still write out, well into the limit, what a driver
  // that has stopped handed it before.
  const int64_t ask_after = setup.limit_ms / 2;
  const int64_t ask_every = setup.limit_ms / 6;
  const int64_t look_limit = setup.limit_ms / 4;
  const int64_t device_limit = setup.limit_ms / 4;
  int64_t device_moved_at = moved_at;
  std::shared_ptr<Asked> asked;
  int64_t asked_at = 0;
  bool gave_up = false;  // a look begun since the last movement came back without an answer
  while (true) {
    {
      std::unique_lock lock(watched->mu);
      if (watched->ended.wait_for(lock, kLook, [&] { return watched->done; })) break;
    }
    Seen seen = seen_in(state);
    int64_t now = platform::clock().monotonic_ms();
    bool answer_taken = asked && asked->ended && asked->answered;
    if (seen != last || seen.paused || answer_taken) {
      last = std::move(seen);
      moved_at = now;
      gave_up = false;
      if (answer_taken) asked.reset();
      if (answer_taken && setup.on_answer_taken) setup.on_answer_taken();
      continue;
    }
    if (std::optional<uint64_t> count = activity(); count != last_activity) {
      last_activity = count;
      device_moved_at = now;
    }
    if (asked && asked->ended) {
      gave_up = gave_up || asked_at >= moved_at;
      asked.reset();
    }
    int64_t quiet = now - moved_at;
    bool device_quiet = now - device_moved_at >= device_limit;
    if (quiet >= setup.limit_ms && device_quiet &&
        (gave_up || (asked && now - asked_at >= look_limit))) {
      if (!watched->claim()) continue;
      // The run stays where it is stuck, on records of its own; asked to stop, it goes no
      // further than its next check, and lets go of its lock and its drive when it wakes.
      watched->own.job->cut_loose();
      watched->own.progress->cut_loose();
      ask_job_to_stop(*watched->own.progress, setup.text);
      end_job_failed(*state.job, setup.text, setup.on_failure);
      return;
    }
    if (!asked && quiet >= ask_after && (asked_at < moved_at || now - asked_at >= ask_every)) {
      asked = ask(setup.ask_place);
      asked_at = now;
    }
  }
  std::exception_ptr thrown;
  {
    std::lock_guard lock(watched->mu);
    thrown = watched->thrown;
  }
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace hv
