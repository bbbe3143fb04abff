#include "engine/backup_folder_lock.h"

#include "jobs/job_control.h"
#include "places/skip_rules.h"
#include "platform/desktop.h"
#include "platform/file_io.h"
#include "platform/files.h"
#include "platform/volumes.h"
#include "util/file_gone.h"
#include "util/log.h"
#include "util/strict_json.h"
#include "util/unicode.h"
#include "util/win_path.h"

namespace hv {
namespace {

// A lock file holds one short record; anything longer is no lock of ours.
constexpr size_t kLockReadLimit = 4096;
// Each try meets a lock another program made or removed meanwhile; more tries than this means
// programs keep taking the folder, and this one leaves it to them.
constexpr int kTries = 4;
// File times count 100 ns.
constexpr uint64_t kStillLockTime = uint64_t{kStillLockMs} * 10'000;

// What stands at a lock file's name: nothing any more, a holder, a file that names none, or
// one that could not be read.
struct FoundLock {
  bool gone = false;
  std::optional<LockHolder> holder{};
  std::optional<OsError> error{};
};

FoundLock read_lock(const std::string& path) {
  auto text = platform::read_whole_file(path, kLockReadLimit);
  if (!text) {
    if (is_gone(text.error().code)) return {.gone = true};
    // Too long for a lock is no lock of ours, as a file that does not read as one.
    if (text.error().code == win::kNotEnoughMemory) return {};
    return {.error = text.error()};
  }
  auto holder = from_json_text<LockHolder>(*text);
  if (!holder) return {};
  return {.holder = std::move(*holder)};
}

// Made new with the holder written in, or not at all.
platform::OsResult<void> make_lock_file(const std::string& path, const std::string& text) {
  auto& m = platform::files();
  auto file = m.create_new_file(path);
  if (!file) return fail(file.error());
  platform::OsResult<void> wrote = (*file)->write(text.data(), text.size());
  auto closed = (*file)->close();
  file->reset();  // closed before it is removed, as Windows needs
  if (wrote) wrote = closed;
  if (!wrote) (void)m.remove_file(path);
  return wrote;
}

// A name of this process's own beside the lock, for a file of the lock's work: a partial
// copy's, which nothing shows or backs up.
std::string own_name(const std::string& path, const LockHolder& me, std::string_view what) {
  return path + "." + std::to_string(me.pid) + std::string(what) + std::string(kPartialSuffix);
}

// The time the drive gives a file written there now, by its own clock, which may not be this
// PC's: a file of this process's own is written beside the lock, looked at and removed.
platform::OsResult<uint64_t> drive_now(const std::string& path, const LockHolder& me) {
  auto& m = platform::files();
  const std::string probe = own_name(path, me, ".time");
  auto file = m.make_new_file(probe);
  if (!file) return fail(file.error());
  platform::OsResult<void> wrote = (*file)->write("t", 1);
  auto closed = (*file)->close();
  file->reset();
  if (wrote) wrote = closed;
  platform::OsResult<platform::FileInfo> info = fail(OsError{});
  if (wrote) {
    info = m.metadata(probe, false);
  } else {
    info = fail(wrote.error());
  }
  (void)m.remove_file(probe);
  if (!info) return fail(info.error());
  return info->last_write;
}

LockHolder this_holder() {
  auto& m = platform::desktop();
  LockHolder me{.host = m.env("COMPUTERNAME").value_or(""), .pid = m.process_id()};
  if (std::string id = m.machine_id(); !id.empty()) me.machine = std::move(id);
  if (std::string boot = m.boot_id(); !boot.empty()) me.boot = std::move(boot);
  me.started = m.process_start(me.pid);
  return me;
}

bool same_machine(const LockHolder& holder, const LockHolder& me) {
  return holder.machine && me.machine && *holder.machine == *me.machine;
}

// On this machine the holder itself is asked: its boot, then its process.
bool holder_gone_here(const LockHolder& holder, const LockHolder& me) {
  auto& m = platform::desktop();
  if (holder.boot != me.boot) return true;
  if (holder.pid == me.pid && holder.started == me.started) return true;
  if (!m.process_running(holder.pid)) return true;
  // A start that cannot be read is no proof of another process.
  std::optional<uint64_t> start = m.process_start(holder.pid);
  return start && holder.started && *start != *holder.started;
}

// A lock judged, with what made it stale; `error` when it could not be judged.
struct Judgement {
  bool stale = false;
  std::string why{};
  std::optional<OsError> error{};
};

// Elsewhere the lock's own time tells: a holder at work moves it (BackupFolderLock).
Judgement judge_by_time(const std::string& path, const LockHolder& me) {
  auto& m = platform::files();
  auto info = m.metadata(path, false);
  // One gone meanwhile is cleared as stale, which finds it gone and tries again.
  if (!info) {
    if (is_gone(info.error().code)) return {.stale = true};
    return {.error = info.error()};
  }
  auto now = drive_now(path, me);
  if (!now) return {.error = now.error()};
  // A holder sets the lock's time by this same clock, so a live lock is never far ahead of it;
  // one far ahead was stamped by another reckoning (a FAT stick's local time in another zone).
  uint64_t apart = *now >= info->last_write ? *now - info->last_write : info->last_write - *now;
  bool still = apart >= kStillLockTime;
  return {.stale = still, .why = "its time has not moved for 10 minutes"};
}

Judgement judge(const std::string& path, const FoundLock& found, const LockHolder& me) {
  if (!found.holder) return {.stale = true, .why = "it names no holder"};
  if (same_machine(*found.holder, me)) {
    if (holder_gone_here(*found.holder, me)) {
      return {.stale = true, .why = "its process no longer runs on this machine"};
    }
    return {};
  }
  return judge_by_time(path, me);
}

// Removes the lock judged stale, having first moved it to a name of this process's own: of two
// programs taking one lock over at once, only one moves it, so neither removes a lock the other
// has just made. A lock that is not the one judged (made anew meanwhile) is put back. True
// when it removed the lock judged.
platform::OsResult<bool> clear_stale(const std::string& path, const FoundLock& judged,
                                     const LockHolder& me) {
  auto& m = platform::files();
  const std::string aside = own_name(path, me, "");
  (void)m.remove_file(aside);
  auto moved = m.rename(path, aside, false);
  if (!moved) {
    if (is_gone(moved.error().code)) return false;
    return fail(moved.error());
  }
  FoundLock found = read_lock(aside);
  if (!found.gone && !found.error && found.holder == judged.holder) {
    if (auto removed = m.remove_file(aside); !removed) return fail(removed.error());
    return true;
  }
  (void)m.rename(aside, path, false);
  return false;
}

std::string lost_text(const std::string& path, const OsError& error) {
  return "Holvanta Backup could not keep its hold on the backup folder " +
         platform::path_as_shown(path_parent(path)) + ": " + error.message();
}

// One refresh of a held lock: still this holder's, its time set to the drive's now.
std::optional<std::string> refresh_lock(const std::string& path, const LockHolder& me) {
  FoundLock found = read_lock(path);
  if (found.error) return lost_text(path, *found.error);
  if (!found.holder || *found.holder != me) {
    return folder_held_text(found.holder ? found.holder->host : "another PC");
  }
  auto now = drive_now(path, me);
  if (!now) return lost_text(path, now.error());
  if (auto set = platform::files().set_last_write(path, *now); !set) {
    return lost_text(path, set.error());
  }
  return std::nullopt;
}

}  // namespace

std::string folder_held_text(std::string_view host) {
  return "This backup is being written by another copy of Holvanta Backup (on " +
         std::string(host) + "). Try again when it has finished.";
}

BackupFolderLock::BackupFolderLock(std::string path, LockHolder holder, ProgressHandle progress,
                                   RefreshTimes times, std::string no_answer)
    : path_(std::move(path)), holder_(std::move(holder)) {
  refresher_ = std::make_unique<LockRefresher>(
      [path = path_, me = holder_] { return refresh_lock(path, me); },
      [progress = std::move(progress)](std::string text) {
        ask_job_to_stop(*progress, std::move(text));
      },
      std::move(no_answer), times);
}

BackupFolderLock::~BackupFolderLock() {
  refresher_.reset();
  if (read_lock(path_).holder == holder_) (void)platform::files().remove_file(path_);
}

Result<std::unique_ptr<BackupFolderLock>, LockRefusal> lock_backup_folder(
    std::string_view folder, ProgressHandle progress, RefreshTimes times,
    std::string_view no_answer) {
  const std::string path = join_path(folder, kBackupLockName);
  const LockHolder me = this_holder();
  const std::string text = dump_compact(to_json(me));
  std::string last_host = me.host;
  for (int i = 0; i < kTries; ++i) {
    auto made = make_lock_file(path, text);
    if (made) {
      return std::make_unique<BackupFolderLock>(path, me, std::move(progress), times,
                                                std::string(no_answer));
    }
    if (made.error().code != win::kFileExists) return fail(LockRefusal{.error = made.error()});
    FoundLock found = read_lock(path);
    if (found.gone) continue;
    if (found.error) return fail(LockRefusal{.error = *found.error});
    Judgement judged = judge(path, found, me);
    if (judged.error) return fail(LockRefusal{.error = *judged.error});
    if (!judged.stale) {
      return fail(LockRefusal{.held_on = found.holder ? found.holder->host : me.host});
    }
    if (found.holder) last_host = found.holder->host;
    auto cleared = clear_stale(path, found, me);
    if (!cleared) return fail(LockRefusal{.error = cleared.error()});
    if (!*cleared) continue;
    log_info("Took over the lock of " + std::string(folder) + " left by " +
             (found.holder ? found.holder->host : std::string("no holder")) + ": " + judged.why +
             ".");
  }
  return fail(LockRefusal{.held_on = last_host});
}

}  // namespace hv
