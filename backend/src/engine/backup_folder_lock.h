// The lock a backup, or a restore from the backup folder, holds in that folder for its whole
// run, so that two programs (on this PC, or on two PCs sharing the folder) never work in one
// backup folder at once. It is the file kBackupLockName at the top of the folder, naming the
// host and the process of its holder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "util/json_record.h"
#include "util/result.h"
#include "util/win_error.h"

namespace hv {

// Who holds a backup folder's lock: the computer name and the process id.
struct LockHolder {
  std::string host;
  uint32_t pid = 0;
  bool operator==(const LockHolder&) const = default;
};

template <>
struct JsonFields<LockHolder> {
  static constexpr std::string_view kName = "struct LockHolder";
  static constexpr auto kFields =
      std::make_tuple(field("host", &LockHolder::host), field("pid", &LockHolder::pid));
};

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

// A held lock. Destroyed, it removes its file, unless that names another holder by then.
class BackupFolderLock {
 public:
  BackupFolderLock(std::string path, LockHolder holder)
      : path_(std::move(path)), holder_(std::move(holder)) {}
  ~BackupFolderLock();
  BackupFolderLock(const BackupFolderLock&) = delete;
  BackupFolderLock& operator=(const BackupFolderLock&) = delete;

 private:
  std::string path_;
  LockHolder holder_;
};

// Takes the lock of the existing backup folder `folder`: its lock file is made new, never
// opening what stands there, and names this PC (its COMPUTERNAME) and this process. A lock file
// already there is taken over only when it names this PC and a process that no longer runs (or
// this one, which runs one job at a time), or when it names no holder at all (cut short as it
// was made); a lock of another PC is never taken over. Blocks for a few file calls.
Result<std::unique_ptr<BackupFolderLock>, LockRefusal> lock_backup_folder(std::string_view folder);

}  // namespace hv
