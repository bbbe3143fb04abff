// A backup, restore or phone copy watched for a drive that stops answering. The run works on a
// thread of its own, through views of the job's records; when the run has not moved for a time
// and a volume it reads or writes shows no sign of life, the job ends failed with that volume's
// text and the run is cut loose where it is stuck, never waited for.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "jobs/app_state.h"
#include "platform/answer_windows.h"
#include "platform/volumes.h"

namespace hv {

using platform::kNoAnswerLimitMs;

// Taken by the run before it writes how it ended (its history record, its job's end): false
// once the watch has ended the job, and the run then writes nothing more.
class RunEnd {
 public:
  virtual ~RunEnd() = default;
  virtual bool claim() = 0;
};

// One volume a run reads or writes, and how the watch tells whether it lives.
struct WatchedVolume {
  std::string text;  // the job's error when the run is stuck on this volume
  // A look at the volume: true when it answered, false when the look gave up on it (bounded in
  // time). Run on a thread of its own, which is left behind when it does not come back. Where
  // the volume has a device, an answer says nothing (the kernel may answer from memory while
  // every write waits); only a look that does not answer counts.
  std::function<bool()> look;
  // A count that grows while the volume's device completes requests (volume_activity); nothing
  // where there is none. Must not wait on the volume.
  platform::DeviceActivity activity;
  // Whether the device holds requests it has not completed (volume_holds_requests); nothing
  // where it cannot tell. Must not wait on the volume.
  std::function<std::optional<bool>()> holds_requests;
};

// The volume of the installed machine holding `path`, with `text` for a run stuck on it.
WatchedVolume volume_at(const std::string& path, std::string text);

struct RunWatchSetup {
  int64_t limit_ms = kNoAnswerLimitMs;  // by platform::clock()'s monotonic time
  // What the run reads and writes; the first that shows no life gives the job's error, so the
  // backup place comes first.
  std::vector<WatchedVolume> volumes;
  // Writes the failed run's record (the history), as a job's failure hook does.
  std::function<void(const std::string& error)> on_failure;
  // Called on the watch's thread each time a look's answer has been taken in; lets a caller on
  // a manual clock move time on only after that.
  std::function<void()> on_answer_taken;
};

// The body of a watched run: it works on `own` (views of the job's Job and Progress, which the
// watch may cut loose) and claims `end` before it ends `own`'s job or records how it ended.
using WatchedBody = std::function<void(const AppState& own, RunEnd& end)>;

// Runs `body` on a new thread, marked as doing a job's own work (platform::JobWorkScope), and
// waits for it on the calling (job) thread. The run lives while its progress or phase changes
// (a pause counts). Once it has been quiet for half of limit_ms, each volume is looked at, and
// again every sixth of the limit while its look gives up. A volume shows no life when its
// device's count has stood for a quarter of the limit (or it has none) and either the device
// holds requests it does not complete or a look begun since the run last moved did not answer
// within a quarter of the limit. When the run has been quiet for limit_ms and a volume shows no
// life, the job ends failed with that volume's text (on_failure called) and this returns: the
// run's views are cut loose and asked to stop (ask_job_to_stop), so it stops at its next check
// and writes nothing more into `state` or the history. What the body throws is thrown here.
void watch_run(const AppState& state, const RunWatchSetup& setup, WatchedBody body);

}  // namespace hv
