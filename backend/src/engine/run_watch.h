// A backup or restore watched for a place that stops answering. The run works on a thread of its
// own, through views of the job's records; when nothing moves for a time and a call on the place
// does not come back either, the job ends failed and the run is cut loose where it is stuck,
// never waited for.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "jobs/app_state.h"

namespace hv {

// Time without movement after which the place is asked, and how long its answer may take.
inline constexpr int64_t kNoAnswerLimitMs = 30'000;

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
  // Any call on the place that answers when the place does; its answer is not looked at. Run
  // on a thread of its own, which is left behind when it does not come back.
  std::function<void()> ask_place;
  // Writes the failed run's record (the history), as a job's failure hook does.
  std::function<void(const std::string& error)> on_failure;
  // Called on the watch's thread each time an answer from ask_place has been taken in and the
  // quiet time starts again; lets a caller on a manual clock move time on only after that.
  std::function<void()> on_answer_taken;
};

// The body of a watched run: it works on `own` (views of the job's Job and Progress, which the
// watch may cut loose) and claims `end` before it ends `own`'s job or records how it ended.
using WatchedBody = std::function<void(const AppState& own, RunEnd& end)>;

// Runs `body` on a new thread and waits for it on the calling (job) thread. When the job's
// progress and phase have not moved for limit_ms (a pause is movement) and ask_place has not
// come back within limit_ms more, the job ends failed with `text` (on_failure called) and this
// returns: the run's views are cut loose and asked to stop (ask_job_to_stop), so it stops at its
// next check and writes nothing more into `state` or the history. What the body throws is thrown
// again here.
void watch_run(const AppState& state, const RunWatchSetup& setup, WatchedBody body);

}  // namespace hv
