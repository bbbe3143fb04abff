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
#include "platform/files.h"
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

// One look at a volume, on a thread left behind when the look does not come back.
struct Asked {
  std::atomic<bool> ended{false};
  std::atomic<bool> answered{false};
};

std::shared_ptr<Asked> ask(const std::function<bool()>& look) {
  auto asked = std::make_shared<Asked>();
  std::thread([asked, look] {
    bool answered = true;
    try {
      if (look) answered = look();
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

// What the watch knows of one volume since the run last moved.
class VolumeSigns {
 public:
  VolumeSigns(const WatchedVolume& volume, int64_t now) : volume_(volume) {
    count_ = read_count();
    count_moved_at_ = now;
  }

  // Takes in the device's count and the look in flight. True when a look answered.
  bool take_in(int64_t now, int64_t run_moved_at) {
    if (std::optional<uint64_t> count = read_count(); count != count_) {
      count_ = count;
      count_moved_at_ = now;
    }
    if (!asked_ || !asked_->ended) return false;
    bool answered = asked_->answered;
    gave_up_ = gave_up_ || (!answered && asked_at_ >= run_moved_at);
    asked_.reset();
    return answered;
  }

  // A look, when none is in flight and none was begun since the run moved or `every` ago.
  void look_if_due(int64_t now, int64_t run_moved_at, int64_t every) {
    if (asked_ || (asked_at_ >= run_moved_at && now - asked_at_ < every)) return;
    asked_ = ask(volume_.look);
    asked_at_ = now;
  }

  // No sign of life: the device stood for `device_window` (or has no count) and holds requests
  // it does not complete, or a look since the run moved gave up or is `look_limit` late.
  bool lifeless(int64_t now, int64_t device_window, int64_t look_limit) const {
    if (count_ && now - count_moved_at_ < device_window) return false;
    if (holds_requests()) return true;
    return gave_up_ || (asked_ && now - asked_at_ >= look_limit);
  }

  // The run moved: what was seen of the volume before counts no more.
  void run_moved() { gave_up_ = false; }

  const std::string& text() const { return volume_.text; }

 private:
  std::optional<uint64_t> read_count() const {
    return volume_.activity ? volume_.activity() : std::nullopt;
  }
  bool holds_requests() const {
    return volume_.holds_requests && volume_.holds_requests().value_or(false);
  }

  const WatchedVolume& volume_;
  std::optional<uint64_t> count_;
  int64_t count_moved_at_ = 0;
  std::shared_ptr<Asked> asked_;
  int64_t asked_at_ = 0;
  bool gave_up_ = false;  // a look begun since the run last moved came back without an answer
};

}  // namespace

WatchedVolume volume_at(const std::string& path, std::string text) {
  WatchedVolume volume;
  volume.text = std::move(text);
  volume.look = [path] { return platform::files().volume_reachable(path); };
  volume.activity = [path] { return platform::volumes().volume_activity(path); };
  volume.holds_requests = [path] { return platform::volumes().volume_holds_requests(path); };
  return volume;
}

void watch_run(const AppState& state, const RunWatchSetup& setup, WatchedBody body) {
  auto watched = std::make_shared<Watched>();
  watched->own =
      AppState{Locked<Job>::view_of(state.job), Locked<Progress>::view_of(state.progress)};
  // The quiet time starts before the run does.
  Seen last = seen_in(state);
  int64_t moved_at = platform::clock().monotonic_ms();
  std::vector<VolumeSigns> volumes;
  for (const WatchedVolume& v : setup.volumes) volumes.emplace_back(v, moved_at);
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

  // A look is given a quarter of the limit, and a device's count may stand as long: a device
  // busy writing out moves all the time, while the kernel may still write out, well into the
  // limit, what a driver that has stopped handed it before.
  const int64_t ask_after = setup.limit_ms / 2;
  const int64_t ask_every = setup.limit_ms / 6;
  const int64_t look_limit = setup.limit_ms / 4;
  const int64_t device_window = setup.limit_ms / 4;
  while (true) {
    {
      std::unique_lock lock(watched->mu);
      if (watched->ended.wait_for(lock, kLook, [&] { return watched->done; })) break;
    }
    Seen seen = seen_in(state);
    int64_t now = platform::clock().monotonic_ms();
    for (VolumeSigns& v : volumes) {
      if (v.take_in(now, moved_at) && setup.on_answer_taken) setup.on_answer_taken();
    }
    if (seen != last || seen.paused) {
      last = std::move(seen);
      moved_at = now;
      for (VolumeSigns& v : volumes) v.run_moved();
      continue;
    }
    int64_t quiet = now - moved_at;
    if (quiet >= setup.limit_ms) {
      auto stuck = std::find_if(volumes.begin(), volumes.end(), [&](const VolumeSigns& v) {
        return v.lifeless(now, device_window, look_limit);
      });
      if (stuck != volumes.end() && watched->claim()) {
        // The run stays where it is stuck, on records of its own; asked to stop, it goes no
        // further than its next check, and lets go of its lock and its drive when it wakes.
        watched->own.job->cut_loose();
        watched->own.progress->cut_loose();
        ask_job_to_stop(*watched->own.progress, stuck->text());
        end_job_failed(*state.job, stuck->text(), setup.on_failure);
        return;
      }
    }
    if (quiet >= ask_after) {
      for (VolumeSigns& v : volumes) v.look_if_due(now, moved_at, ask_every);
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
