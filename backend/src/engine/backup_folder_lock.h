// The lock a backup, or a restore from the backup folder, holds in that folder for its whole
// run, so that two programs (on this PC, or on two PCs sharing the folder) never work in one
// backup folder at once. It is the file kBackupLockName at the top of the folder, naming its
// holder: the machine, its boot and the process, with the host name to tell the user.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "engine/file_outcome.h"
#include "engine/lock_refresher.h"
#include "jobs/app_state.h"
#include "util/json_record.h"
#include "util/result.h"
#include "util/win_error.h"

namespace hv {

// Who holds a backup folder's lock. Locks of the older form name only the host and the
// process id; the other fields are left out while unknown, so a lock of either form reads as
// the other's reader expects.
struct LockHolder {
  std::string host;  // the computer name, for the user
  uint32_t pid = 0;
  std::optional<std::string> machine{};  // the machine's id
  std::optional<std::string> boot{};     // the id of the machine's boot the process runs in
  std::optional<uint64_t> started{};     // when the process started, in ticks since that boot
  bool operator==(const LockHolder&) const = default;
};

template <>
struct JsonFields<LockHolder> {
  static constexpr std::string_view kName = "struct LockHolder";
  static constexpr auto kFields = std::make_tuple(
      field("host", &LockHolder::host), field("pid", &LockHolder::pid),
      field_when_set("machine", &LockHolder::machine), field_when_set("boot", &LockHolder::boot),
      field_when_set("started", &LockHolder::started));
};

// A lock that has not moved for this long, by the drive's own clock, is left by a holder that
// is gone, where its holder cannot be asked (another machine, or the older form).
inline constexpr int64_t kStillLockMs = 10 * 60 * 1000;

// Why lock_backup_folder did not lock.
struct LockRefusal {
  // The host of the program whose run holds the folder; nothing when the folder refused the
  // lock file itself, for `error`.
  std::optional<std::string> held_on{};
  OsError error{};
};

// "This backup is being written by another copy of Holvanta Backup (on {host}). Try again when
// it has finished."
std::string folder_held_text(std::string_view host);

// A held lock, kept fresh on a thread of its own (LockRefresher): its time moves every
// `every_ms`. A refresh that finds the lock taken over, cannot look at it or set its time, or
// does not end within `limit_ms` (then with `no_answer`, the job's own text for a drive that
// does not answer), asks the job to stop (ask_job_to_stop) with the text why.
// Destroyed, it stops refreshing, without waiting for a refresh in flight, and removes its
// file, unless that names another holder by then.
class BackupFolderLock {
 public:
  BackupFolderLock(std::string path, LockHolder holder, ProgressHandle progress, RefreshTimes times,
                   std::string no_answer);
  ~BackupFolderLock();
  BackupFolderLock(const BackupFolderLock&) = delete;
  BackupFolderLock& operator=(const BackupFolderLock&) = delete;

 private:
  std::string path_;
  LockHolder holder_;
  std::unique_ptr<LockRefresher> refresher_;
};

// Takes the lock of the existing backup folder `folder` for the job whose Progress is
// `progress`: its lock file is made new, never opening what stands there, and names this
// machine, its boot, this process and its start, and the host (COMPUTERNAME). A lock file
// already there is taken over, with a log line, when it is stale:
// - one of this machine: when it names another boot, a process that no longer runs or one
//   that started at another time than the one now at its id, or this very process (which runs
//   one job at a time);
// - one of another machine, or of the older form: when its time has not moved for
//   kStillLockMs by the drive's clock (the time the drive gives a file written there now);
// - one that names no holder at all (cut short as it was made).
// A fresh one is refused with its host. A refresh that does not end stops the job with
// `no_answer`. Blocks for a few file calls.
Result<std::unique_ptr<BackupFolderLock>, LockRefusal> lock_backup_folder(
    std::string_view folder, ProgressHandle progress, RefreshTimes times = {},
    std::string_view no_answer = kDriveNoAnswerText);

}  // namespace hv
