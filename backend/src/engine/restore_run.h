// The restore run: gets one file or folder of the backup back onto the PC, into a new folder of its
// own so nothing on the PC is ever overwritten.
#pragma once

#include <optional>
#include <string>

#include "engine/run_watch.h"
#include "jobs/app_state.h"

namespace hv {

// The body of the restore job: copies the item at `path` (a file, or a folder with everything below
// it) into a new folder "Restored {name} {time}" made in `into`, or on the Desktop when `into` is
// not given. Blocks the calling thread until done, then ends the job: Job.result is {"bytes",
// "dest", "files"}, or Job.error the text that stopped it. Files that cannot be copied, or whose
// name is taken in the new folder (also by a name differing only in letter case), become notes in
// Progress.errors (the first 200) and leave nothing behind; nothing that stood on the PC is
// emptied, replaced or removed. Writes no history. A backup drive that stops answering for
// `no_answer_ms` ends the job with kRestoreNoAnswerText (see watch_run).
void run_restore(const AppState& state, std::string path, std::string name,
                 std::optional<std::string> into, int64_t no_answer_ms = kNoAnswerLimitMs);

}  // namespace hv
