// The lock a backup, or a restore from the backup folder, holds in that folder for its whole
// run, so that two programs (on this PC, or on two PCs sharing the folder) never work in one
// backup folder at once. It is the file kBackupLockName at the top of the folder, naming its
// holder: the machine, its boot and the process, with the host name to tell the user, and the
// take's own token. On this PC the kernel keeps the file locked for as long as its holder runs,
// whatever process ids the holder and the asker see.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "engine/file_outcome.h"
#include "engine/lock_refresher.h"
#include "jobs/app_state.h"
#include "platform/answer_windows.h"
#include "platform/files.h"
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
  // Random, one per take of the lock: only that take refreshes or removes it. A lock that
  // carries one is held, on its machine, by the kernel's lock on the file as well.
  std::optional<std::string> token{};
  bool operator==(const LockHolder&) const = default;
};

template <>
struct JsonFields<LockHolder> {
  static constexpr std::string_view kName = "struct LockHolder";
  static constexpr auto kFields = std::make_tuple(
      field("host", &LockHolder::host), field("pid", &LockHolder::pid),
      field_when_set("machine", &LockHolder::machine), field_when_set("boot", &LockHolder::boot),
      field_when_set("started", &LockHolder::started), field_when_set("token", &LockHolder::token));
};

// A lock that has not moved for this long, by the drive's own clock, is left by a holder that
// is gone, where its holder cannot be asked (another machine, the older form, a file that names
// no holder).
using platform::kStillLockMs;

// Why lock_backup_folder did not lock.
struct LockRefusal {
  enum class Kind {
    kFolder,      // the folder refused the lock file itself: `error`
    kHeld,        // another program's run holds it: `held_on`
    kLeftBehind,  // a run of this process, given up while it waited for the drive, holds it
  };
  Kind kind = Kind::kFolder;
  // The host of the program whose run holds the folder, as it may be shown (kHeld).
  std::optional<std::string> held_on{};
  OsError error{};
  std::string folder{};  // the backup folder (kLeftBehind)
};

// "This backup is being written by another copy of Holvanta Backup (on {host}). Try again when
// it has finished."
std::string folder_held_text(std::string_view host);

// The job's error for a folder another run holds (kHeld, kLeftBehind); nothing when the folder
// refused the lock file itself (kFolder), which each caller tells in its own way.
std::optional<std::string> held_text(const LockRefusal& refusal);

// The refusal a new job meets on `folder` when a run of this process, given up while it waited
// for the drive, still holds its lock there: known without a look at the drive, so told before
// the drive is looked at (a look would only wait on it, or find it gone). Nothing otherwise.
std::optional<LockRefusal> left_behind_on(std::string_view folder);

// How many backup folders' locks this process holds now. A run holds one while it works, one
// job at a time, so for a job that holds none yet each is a run left behind: given up by the
// run watch while stuck on its drive, and still waiting there. Any thread.
size_t backup_folder_locks_held();

// A held lock, kept fresh on a thread of its own (LockRefresher): its time moves every
// `every_ms`. A refresh that finds the lock taken over (another take's token), cannot look at
// it or set its time, or does not end within `limit_ms` (then with `no_answer`, the job's own
// text for a drive that does not answer), asks the job to stop (ask_job_to_stop) with the text
// why. Destroyed, it stops refreshing, without waiting for a
// refresh in flight, and removes its file unless that is another take's by then; only then
// does it close `held`, the open file that holds the kernel's lock on it, and let the folder go
// in this process.
class BackupFolderLock {
 public:
  BackupFolderLock(std::string folder, std::string path, LockHolder holder,
                   std::unique_ptr<platform::File> held, ProgressHandle progress,
                   RefreshTimes times, std::string no_answer);
  ~BackupFolderLock();
  BackupFolderLock(const BackupFolderLock&) = delete;
  BackupFolderLock& operator=(const BackupFolderLock&) = delete;

 private:
  std::string folder_;
  std::string path_;
  LockHolder holder_;
  std::unique_ptr<platform::File> held_;
  std::unique_ptr<LockRefresher> refresher_;
};

// Takes the lock of the existing backup folder `folder` for the job whose Progress is
// `progress`. A folder whose lock this process still holds (a run left behind) is refused
// (kLeftBehind) before anything there is looked at, with a log line telling how many such runs
// hold a lock. Otherwise the lock file appears whole or not at all: the record, naming this
// machine, its boot, this process, its start, the host (COMPUTERNAME) and a new token, is
// written and flushed under a name of the take's own, locked by the kernel for this take, and
// then renamed or linked to the lock's name, never replacing what is there (on a volume where
// neither step refuses a taken name, or a link hides the kernel's lock, it is made in place,
// never replacing either). The lock and every file of its work are readable by this user
// alone, where the volume keeps permission bits; its kernel lock is a write lock, which no one
// who may only read the file can take. What stands at the name:
// - anything but a file of bytes (a link, a folder, a pipe) is never opened or followed: it is
//   moved out of the way (and but for a folder that holds anything removed), and the lock is
//   taken;
// - a lock of this machine that carries a token is stale when no one holds a write lock on it
//   (its holder has ended), where the volume keeps such locks; else, as one without a
//   token, when it names another boot, a process that no longer runs or one that started at
//   another time than the one now at its id, or when its time has not moved for kStillLockMs;
// - a file that names no holder (cut short, not yet written, or no lock of ours) on a drive
//   plugged into this PC, which no other machine writes: when no one here holds a write lock
//   on it, where the volume keeps such locks;
// - a lock of another machine, of the older form, or elsewhere a file that names no holder:
//   when its time has not moved for kStillLockMs by the drive's clock (the time the drive
//   gives a file written there now).
// A stale lock is taken over with a log line; a fresh one is refused with its host as it may
// be shown. Once taken, the files of the lock's work that earlier takes left beside it (a
// power cut on their way) are removed, and a folder once moved out of its way that holds
// nothing any more. A refresh that does not end stops the job with `no_answer`. Blocks for a
// few file calls.
Result<std::unique_ptr<BackupFolderLock>, LockRefusal> lock_backup_folder(
    std::string_view folder, ProgressHandle progress, RefreshTimes times = {},
    std::string_view no_answer = kDriveNoAnswerText);

}  // namespace hv
