// How long what the page asks waits on the backup place: a place that hangs must not hold up an
// answer the page waits for, so such a call gives up on the place within a second, where the
// machine's volumes may hang at all, and answers with what it knows without it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/answer_windows.h"
#include "util/result.h"

namespace hv {

// The wait, below the machine's own time limit for a volume.
inline constexpr std::chrono::milliseconds kPlaceWait{platform::kPagePlaceWaitMs};

// kPlaceWait, or the machine's time limit for a volume when that is shorter; nothing on a machine
// whose volumes have no time limit (they never hang), where work runs on its caller's thread.
std::optional<std::chrono::milliseconds> page_wait();

// The backup folder as far as the place answers within page_wait().
struct PageFolder {
  // backup_folder()'s answer; for a place that has not answered, its dest_missing_message, as
  // backup_folder() tells of a place that does not answer within its own limit.
  Result<std::string> folder;
  bool answered = true;
  // The saved place's backup folder path, when the place has not answered.
  std::string unanswered_path;
};

// backup_folder(), waited for no longer than page_wait(). The look goes on alone, and a call
// that comes while it goes takes its answer, or, once it is past the wait, goes without it at
// once until it ends (BoundedRuns). Any thread.
PageFolder backup_folder_for_page();

}  // namespace hv
