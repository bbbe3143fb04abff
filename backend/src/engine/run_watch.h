// A backup, restore or phone copy watched for a place that stops answering. The run works on a
// thread of its own, through views of the job's records; when nothing moves for a time (no bytes
// copied, none taken by the place's device, no call on the place answered), the job ends failed
// and the run is cut loose where it is stuck, never waited for.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "jobs/app_state.h"
#include "platform/volumes.h"

namespace hv {

// Time without movement after which a run whose place does not answer is taken as stuck on it.
inline constexpr int64_t kNoAnswerLimitMs = 60'000;

// Taken by the run before it writes how it ended (its history record, its job's end): false
// once the watch has ended the job, and the run then writes nothing more.
class RunEnd {
 public:
  virtual ~RunEnd() = default;
  virtual bool claim() = 0;
};

struct RunWatchSetup {
  int64_t limit_ms = kNoAnswerLimitMs;  // by platform::clock()'s monotonic time
  std::string text;                     // the job's error when the place does not answer
  // A call on the place: true when the place answered it, false when the call gave up on the
  // place (a look bounded in time that found no answer). Run on a thread of its own, which is
  // left behind when it does not come back.
  std::function<bool()> ask_place;
  // Writes the failed run's record (the history), as a job's failure hook does.
  std::function<void(const std::string& error)> on_failure;
  // Called on the watch's thread each time an answer from ask_place has been taken in and the
  // quiet time starts again; lets a caller on a manual clock move time on only after that.
  std::function<void()> on_answer_taken;
  // A count that grows while the place's device takes or gives bytes (volume_activity); nothing
  // where there is none. Must not wait on the place.
  platform::DeviceActivity activity;
};

// The body of a watched run: it works on `own` (views of the job's Job and Progress, which the
// watch may cut loose) and claims `end` before it ends `own`'s job or records how it ended.
using WatchedBody = std::function<void(const AppState& own, RunEnd& end)>;

// Runs `body` on a new thread, marked as doing a job's own work (platform::JobWorkScope), and
// waits for it on the calling (job) thread. The run moves when the job's progress or phase
// changes (a pause counts) or ask_place answers; ask_place is asked once the run has been quiet
// for half of limit_ms, and again while it gives up. When the run has not moved for limit_ms,
// the place was asked meanwhile without answering, and the activity count has not moved for a
// quarter of limit_ms either, the job ends failed with `text` (on_failure called) and this
// returns: the run's views are cut loose and asked to stop (ask_job_to_stop), so it stops at its
// next check and writes nothing more into `state` or the history. What the body throws is
// thrown again here.
void watch_run(const AppState& state, const RunWatchSetup& setup, WatchedBody body);

}  // namespace hv
