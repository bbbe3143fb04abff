// The backup run: the body of the backup thread, from its checks to its history record.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/lock_refresher.h"
#include "engine/run_watch.h"
#include "jobs/app_state.h"
#include "records/records.h"
#include "util/win_error.h"

namespace hv {

// Where the no-room message sends the user for help.
inline constexpr std::string_view kSupportEmail = "support@holvanta.com";

// Copies the plugged-in phones whose automatic copy is on into the backup folder, in the
// order of the settings, and gives their results. The phone work supplies it; a backup run
// without one copies no phones.
using PhoneStep =
    std::function<std::vector<PhoneRun>(const std::string& backup_folder, const AppState& state)>;

struct BackupOptions {
  size_t copy_workers = 0;  // files copied at once; 0: as many as the machine has cores
  // A place that has not moved and not answered for this long ends the run (run_watch.h).
  int64_t no_answer_ms = kNoAnswerLimitMs;
  // How the backup folder's lock is kept fresh while the run holds it (lock_refresher.h).
  RefreshTimes lock_refresh{};
};

// Runs one backup on the job the starter set up, and ends that job: Job.result holds the
// finished Run, or Job.error the text that stopped it (with a failed Run in the history).
// Blocks the calling thread for the whole backup, or until the backup drive stops answering
// (kDriveNoAnswerText; the run is then left behind on a thread of its own, see watch_run).
void run_backup(const AppState& state, const PhoneStep& phones = {},
                const BackupOptions& options = {});

// "Could not make the backup folder {folder}: {system error}".
std::string backup_folder_error(std::string_view folder, const OsError& error);

// Marks everything in the backup folder unpinned, so a cloud drive may keep it online only.
// Links are neither followed nor marked. Never fails.
void unpin_backup(std::string_view backup_folder);

}  // namespace hv
