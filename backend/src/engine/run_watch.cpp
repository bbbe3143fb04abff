#include "engine/run_watch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "jobs/job_control.h"
#include "platform/clock.h"

namespace hv {
namespace {

// How often the run's records are shown in the job's: well within the page's poll.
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
  std::atomic<bool> answered{false};
};

std::shared_ptr<Asked> ask(const std::function<void()>& ask_place) {
  auto asked = std::make_shared<Asked>();
  std::thread([asked, ask_place] {
    try {
      if (ask_place) ask_place();
    } catch (...) {
      // An answer all the same.
    }
    asked->answered = true;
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

// The run's records into the job's, and the job's pause into the run's. One lock at a time.
Seen show(const AppState& own, const AppState& state) {
  Job job = own.job->copy();
  state.job->with([&](Job& j) {
    j.phase = job.phase;
    j.est_bytes = job.est_bytes;
    j.est_files = job.est_files;
  });
  Progress mine = own.progress->copy();
  bool paused = state.progress->with([&](Progress& p) {
    bool pause = p.paused;
    int64_t at = std::max(p.moved_at, mine.moved_at);
    p = mine;
    p.paused = pause;
    p.moved_at = at;
    return pause;
  });
  own.progress->with([&](Progress& p) { p.paused = paused; });
  return {job.phase, mine.title, mine.current, mine.done, mine.total, paused};
}

}  // namespace

void watch_run(const AppState& state, const RunWatchSetup& setup, WatchedBody body) {
  auto watched = std::make_shared<Watched>();
  watched->own = AppState{std::make_shared<Locked<Job>>(state.job->copy()),
                          std::make_shared<Locked<Progress>>(state.progress->copy())};
  std::thread([watched, body = std::move(body)] {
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

  Seen last;
  int64_t moved_at = platform::clock().monotonic_ms();
  std::shared_ptr<Asked> asked;
  int64_t asked_at = 0;
  while (true) {
    bool done = false;
    {
      std::unique_lock lock(watched->mu);
      done = watched->ended.wait_for(lock, kLook, [&] { return watched->done; });
    }
    Seen seen = show(watched->own, state);
    if (done) break;
    int64_t now = platform::clock().monotonic_ms();
    if (seen != last || seen.paused || (asked && asked->answered)) {
      last = std::move(seen);
      moved_at = now;
      asked.reset();
      continue;
    }
    if (!asked) {
      if (now - moved_at >= setup.limit_ms) {
        asked = ask(setup.ask_place);
        asked_at = now;
      }
      continue;
    }
    if (now - asked_at < setup.limit_ms || !watched->claim()) continue;
    // The run stays where it is stuck; paused for good, it goes no further than its next check.
    watched->own.progress->with([](Progress& p) { p.paused = true; });
    end_job_failed(*state.job, setup.text, setup.on_failure);
    return;
  }
  std::exception_ptr thrown;
  {
    std::lock_guard lock(watched->mu);
    thrown = watched->thrown;
  }
  if (thrown) std::rethrow_exception(thrown);
  state.job->replace(watched->own.job->copy());
}

}  // namespace hv
