#include "engine/backup_folder_lock.h"

#include <algorithm>
#include <mutex>
#include <random>
#include <vector>

#include "jobs/job_control.h"
#include "places/skip_rules.h"
#include "platform/desktop.h"
#include "platform/file_io.h"
#include "platform/files.h"
#include "platform/job_work.h"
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
// Who holds a lock, where its file does not say in a way that may be shown.
constexpr std::string_view kAnotherPc = "another PC";
// The longest host name a computer may have.
constexpr size_t kHostNameLimit = 63;

// The backup folders whose locks this process holds, or is taking now: one entry each.
struct HeldHere {
  std::mutex mu;
  std::vector<std::string> folders;
};

HeldHere& held_here() {
  static HeldHere* held = new HeldHere;  // never destroyed: runs left behind outlive main
  return *held;
}

// Claims `folder` for a take in this process; false (with how many locks this process holds)
// when a run of this process holds it still.
bool claim_folder(std::string_view folder, size_t& held_count) {
  HeldHere& h = held_here();
  std::lock_guard lock(h.mu);
  held_count = h.folders.size();
  auto same = [&](const std::string& f) { return same_path(f, folder); };
  if (std::any_of(h.folders.begin(), h.folders.end(), same)) return false;
  h.folders.emplace_back(folder);
  return true;
}

void release_folder(std::string_view folder) {
  HeldHere& h = held_here();
  std::lock_guard lock(h.mu);
  auto it = std::find_if(h.folders.begin(), h.folders.end(),
                         [&](const std::string& f) { return same_path(f, folder); });
  if (it != h.folders.end()) h.folders.erase(it);
}

// A take's token: 128 random bits, so no two takes anywhere share one.
std::string new_token() {
  std::random_device random;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 4; ++i) {
    uint32_t bits = random();
    for (int k = 0; k < 8; ++k, bits >>= 4) token += kHex[bits & 15];
  }
  return token;
}

// A host name as the holder's computer may have one; anything else in a lock file is not put
// before the user, whoever wrote it.
std::string shown_host(std::string_view host) {
  auto fits = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
  };
  if (host.empty() || host.size() > kHostNameLimit ||
      !std::all_of(host.begin(), host.end(), fits)) {
    return std::string(kAnotherPc);
  }
  return std::string(host);
}

std::string shown_holder(const std::optional<LockHolder>& holder) {
  return holder ? shown_host(holder->host) : std::string(kAnotherPc);
}

// No process has the id 0: a record of ours with none (or a file that is none) names no holder.
bool names_holder(const std::optional<LockHolder>& holder) { return holder && holder->pid != 0; }

// A file of bytes, as opposed to a link, a folder, a pipe, a socket or a device.
bool is_plain_file(const platform::FileInfo& info) {
  return !info.is_dir() && !info.is_reparse() && !info.is_special();
}

// What stands at a lock file's name: nothing any more, a file with its text and the holder it
// names (if any), or one that could not be read.
struct FoundLock {
  bool gone = false;
  std::string text{};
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
  FoundLock found{.text = std::move(*text)};
  if (holder) found.holder = std::move(*holder);
  return found;
}

// The files of the lock's work beside it, each named after the take that made it:
// kBackupLockName, ".", the take's token, one of these, then a partial copy's ending, which
// nothing shows or backs up.
constexpr std::string_view kOwnKinds[] = {"", ".link", ".time", ".stale", ".moved"};
constexpr size_t kTokenLength = 32;

// A name of this take's own beside the lock, for a file of the lock's work.
std::string own_name(const std::string& path, const LockHolder& me, std::string_view what) {
  return path + "." + me.token.value_or("") + std::string(what) + std::string(kPartialSuffix);
}

// The token of a name own_name gives, with its kind; nothing for any other name.
std::optional<std::string_view> own_name_token(std::string_view name, std::string_view& kind) {
  const std::string prefix = std::string(kBackupLockName) + ".";
  if (!name.starts_with(prefix) || !name.ends_with(kPartialSuffix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  name.remove_suffix(kPartialSuffix.size());
  if (name.size() < kTokenLength) return std::nullopt;
  std::string_view token = name.substr(0, kTokenLength);
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  if (!std::all_of(token.begin(), token.end(), hex)) return std::nullopt;
  kind = name.substr(kTokenLength);
  if (std::find(std::begin(kOwnKinds), std::end(kOwnKinds), kind) == std::end(kOwnKinds)) {
    return std::nullopt;
  }
  return token;
}

// Writes `text` into `file`, held by this take, made at `path`, and has it reach the disk.
platform::OsResult<void> fill(platform::File& file, const std::string& path,
                              const std::string& text) {
  auto held = file.hold_lock();
  if (!held) return fail(held.error());
  if (auto wrote = file.write(text.data(), text.size()); !wrote) return wrote;
  return platform::files().flush(path);
}

// On a volume where no step makes a file whole under a name: the lock made new in place, held
// and written. Until it is held, another program may find it naming no holder and, where only
// this PC writes the drive, take it over at once: the take holds only when the lock's name
// still shows this take's text once it is written (80 otherwise, to look again).
platform::OsResult<std::unique_ptr<platform::File>> make_lock_in_place(const std::string& path,
                                                                       const std::string& text) {
  auto& m = platform::files();
  auto file = m.create_new_file(path, platform::kOwnerReadWrite);
  if (!file) return fail(file.error());
  platform::OsResult<void> filled = fill(**file, path, text);
  FoundLock there = read_lock(path);
  if (filled && !there.error && there.text == text) return std::move(*file);
  file->reset();
  // What this take wrote, perhaps cut short, is its own to remove; another take's lock is not.
  if (!there.gone && !there.error && text.starts_with(there.text)) (void)m.remove_file(path);
  if (!filled) return fail(filled.error());
  return fail(OsError{win::kFileExists});
}

// Gives the file written and held at `aside` the lock's name, never replacing what is there:
// renamed where the volume refuses a taken name in the rename itself; else linked, where the
// kernel's lock on the file is seen through a second name, which a link of the take's own shows
// first (a FUSE volume may make a link another file to the kernel, whose lock nobody holds). 50
// where neither serves.
platform::OsResult<void> give_lock_name(const std::string& aside, const std::string& path,
                                        const LockHolder& me) {
  auto& m = platform::files();
  auto renamed = m.rename_new(aside, path);
  if (renamed || renamed.error().code != win::kNotSupported) return renamed;
  const std::string probe = own_name(path, me, ".link");
  if (auto linked = m.link_new(aside, probe); !linked) return linked;
  auto seen = m.lock_held(probe);
  (void)m.remove_file(probe);
  if (!seen) return fail(seen.error());
  if (*seen == platform::Files::HeldLock::kFree) return fail(OsError{win::kNotSupported});
  return m.link_new(aside, path);
}

// The lock file, whole or not at all: written and held under a name of this take's own, then
// given the lock's name, never replacing what is there (80 then). The open file is kept: it
// holds the kernel's lock for as long as the take lives.
platform::OsResult<std::unique_ptr<platform::File>> make_lock_file(const std::string& path,
                                                                   const std::string& text,
                                                                   const LockHolder& me) {
  auto& m = platform::files();
  const std::string aside = own_name(path, me, "");
  auto file = m.make_new_file(aside, platform::kOwnerReadWrite);
  if (!file) return fail(file.error());
  platform::OsResult<void> named = fill(**file, aside, text);
  if (named) named = give_lock_name(aside, path, me);
  if (named) {
    // Gone already where it was renamed.
    (void)m.remove_file(aside);
    return std::move(*file);
  }
  file->reset();  // closed before it is removed, as Windows needs
  (void)m.remove_file(aside);
  // Gone: removed as a leftover by a program that has taken the lock meanwhile.
  if (named.error().code == win::kAlreadyExists || named.error().code == win::kFileNotFound) {
    return fail(OsError{win::kFileExists});
  }
  if (named.error().code == win::kNotSupported) return make_lock_in_place(path, text);
  return fail(named.error());
}

// The time the drive gives a file written there now, by its own clock, which may not be this
// PC's: a file of this take's own is written beside the lock, looked at and removed.
platform::OsResult<uint64_t> drive_now(const std::string& path, const LockHolder& me) {
  auto& m = platform::files();
  const std::string probe = own_name(path, me, ".time");
  auto file = m.make_new_file(probe, platform::kOwnerReadWrite);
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
  me.token = new_token();
  return me;
}

bool same_machine(const LockHolder& holder, const LockHolder& me) {
  return holder.machine && me.machine && *holder.machine == *me.machine;
}

// On this machine, where the kernel keeps no lock on the file, the holder itself is asked: its
// boot, then its process. Process ids are those of this process's PID namespace.
bool holder_gone_here(const LockHolder& holder, const LockHolder& me) {
  auto& m = platform::desktop();
  if (holder.boot != me.boot) return true;
  // This process holds no lock of this folder (claim_folder): one naming it is a leftover.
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

// The lock's own time tells: a holder at work moves it (BackupFolderLock). `written` is the
// lock's last-write time as found.
Judgement judge_by_time(const std::string& path, uint64_t written, const LockHolder& me) {
  auto now = drive_now(path, me);
  if (!now) return {.error = now.error()};
  // A holder sets the lock's time by this same clock, so a live lock is never far ahead of it;
  // one far ahead was stamped by another reckoning (a FAT stick's local time in another zone).
  uint64_t apart = *now >= written ? *now - written : written - *now;
  return {.stale = apart >= kStillLockTime, .why = "its time has not moved for 10 minutes"};
}

// Whether the drive holding `path` is plugged into this PC, so only this PC writes to it: a
// disk of its own, as opposed to a network share that other machines reach too.
bool only_this_pc_writes(const std::string& path) {
  platform::DriveType type = platform::volumes().drive_type(path_root(path));
  return type == platform::DriveType::kRemovable || type == platform::DriveType::kFixed;
}

// A file naming no holder (cut short or not yet written, where the lock is made in place) on a
// drive only this PC writes: only a program here can be writing it, and one that is holds its
// kernel lock. Nothing where that cannot be told.
std::optional<Judgement> judge_unnamed_here(const std::string& path) {
  if (!only_this_pc_writes(path)) return std::nullopt;
  auto held = platform::files().lock_held(path);
  if (!held && is_gone(held.error().code)) return Judgement{.stale = true};
  if (!held) return Judgement{.error = held.error()};
  if (*held == platform::Files::HeldLock::kHeld) return Judgement{};
  if (*held == platform::Files::HeldLock::kFree) {
    return Judgement{.stale = true,
                     .why =
                         "no program on this machine is writing it, and no other writes "
                         "to this drive"};
  }
  return std::nullopt;
}

Judgement judge(const std::string& path, const FoundLock& found, uint64_t written,
                const LockHolder& me) {
  if (!names_holder(found.holder)) {
    if (auto here = judge_unnamed_here(path)) return *here;
    return judge_by_time(path, written, me);
  }
  if (!same_machine(*found.holder, me)) return judge_by_time(path, written, me);
  const LockHolder& holder = *found.holder;
  if (holder.token) {
    auto held = platform::files().lock_held(path);
    // One gone meanwhile is cleared as stale, which finds it gone and tries again.
    if (!held && is_gone(held.error().code)) return {.stale = true};
    if (!held) return {.error = held.error()};
    if (*held == platform::Files::HeldLock::kHeld) return {};
    if (*held == platform::Files::HeldLock::kFree) {
      return {.stale = true, .why = "no program on this machine holds it any more"};
    }
  }
  if (holder_gone_here(holder, me)) {
    return {.stale = true, .why = "its process no longer runs on this machine"};
  }
  return judge_by_time(path, written, me);
}

// Removes the lock judged stale, having first moved it to a name of this take's own: of two
// programs taking one lock over at once, only one moves it, so neither removes a lock the other
// has just made. A file that is not the one judged (made anew meanwhile: other text, or another
// time) is put back. True when it removed the lock judged.
platform::OsResult<bool> clear_stale(const std::string& path, const FoundLock& judged,
                                     uint64_t written, const LockHolder& me) {
  auto& m = platform::files();
  const std::string aside = own_name(path, me, ".stale");
  auto moved = m.rename(path, aside, false);
  if (!moved) {
    if (is_gone(moved.error().code)) return false;
    return fail(moved.error());
  }
  auto info = m.metadata(aside, false);
  FoundLock found = info && is_plain_file(*info) ? read_lock(aside) : FoundLock{.gone = true};
  if (!found.gone && !found.error && found.text == judged.text && info->last_write == written) {
    if (auto removed = m.remove_file(aside); !removed) return fail(removed.error());
    return true;
  }
  (void)m.rename(aside, path, false);
  return false;
}

// Removes the folder at `path` and the folders in it, deepest first, as far as they are
// empty: only ever an empty folder, so nothing of anyone's goes, even what is put there
// meanwhile. True when `path` itself went.
bool remove_empty_folders(const std::string& path) {
  auto& m = platform::files();
  if (auto entries = m.list_dir(path, false)) {
    for (const platform::FileInfo& e : *entries) {
      if (e.is_dir() && !e.is_reparse()) (void)remove_empty_folders(join_path(path, e.name));
    }
  }
  return bool(m.remove_dir(path));
}

// Removes a folder moved out of the lock's way once it holds nothing of anyone's; one that
// holds anything else is kept under its name, which nothing shows, with a log line.
void remove_moved_folder(const std::string& path, const std::string& folder) {
  if (remove_empty_folders(path)) return;
  log_info("Kept a folder moved out of the way of the lock of " + platform::path_as_shown(folder) +
           " as " + platform::path_as_shown(path) + ": it is not empty.");
}

// Moves what is not a file of bytes (a link, a folder, a pipe) out of the lock's way, never
// opening or following it, to a name of this take's own; a file of bytes found there instead (a
// lock made meanwhile) is put back. What is not a folder is then removed, as with any name in
// the way of a file the program makes; a folder only once it holds nothing of anyone's.
platform::OsResult<void> move_out_of_the_way(const std::string& path, const std::string& folder,
                                             const LockHolder& me) {
  auto& m = platform::files();
  const std::string aside = own_name(path, me, ".moved");
  if (auto moved = m.rename(path, aside, false); !moved) {
    if (is_gone(moved.error().code)) return {};
    return moved;
  }
  auto info = m.metadata(aside, false);
  if (!info) return {};
  if (is_plain_file(*info)) {
    (void)m.rename(aside, path, false);
    return {};
  }
  if (info->is_dir()) {
    remove_moved_folder(aside, folder);
  } else {
    (void)m.remove_file(aside);
  }
  return {};
}

// Removes what earlier takes of the lock left beside it (a power cut between making a file of
// the lock's work and removing it): every name of the lock's own pattern but this take's. A
// file another program holds the kernel's lock of is a take in hand, and left to it; a folder
// moved out of the lock's way goes once it holds nothing of anyone's. Names of any other
// pattern, the user's, are never touched. Never fails: what cannot go now goes next time.
void remove_leftovers(const std::string& folder, const LockHolder& me) {
  auto& m = platform::files();
  auto entries = m.list_dir(folder, false);
  if (!entries) return;
  for (const platform::FileInfo& e : *entries) {
    std::string_view kind;
    std::optional<std::string_view> token = own_name_token(e.name, kind);
    if (!token || *token == me.token) continue;
    const std::string path = join_path(folder, e.name);
    if (e.is_dir() && !e.is_reparse()) {
      if (kind == ".moved") remove_moved_folder(path, folder);
      continue;
    }
    if (is_plain_file(e)) {
      auto held = m.lock_held(path);
      if (!held || *held == platform::Files::HeldLock::kHeld) continue;
    }
    (void)m.remove_file(path);
  }
}

std::string lost_text(const std::string& path, const OsError& error) {
  return "Holvanta Backup could not keep its hold on the backup folder " +
         platform::path_as_shown(path_parent(path)) + ": " + error.message();
}

// One refresh of a held lock: still this take's, its time set to the drive's now.
std::optional<std::string> refresh_lock(const std::string& path, const LockHolder& me) {
  FoundLock found = read_lock(path);
  if (found.error) return lost_text(path, *found.error);
  if (found.holder != me) return folder_held_text(shown_holder(found.holder));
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

std::optional<std::string> held_text(const LockRefusal& refusal) {
  switch (refusal.kind) {
    case LockRefusal::Kind::kHeld:
      return folder_held_text(refusal.held_on.value_or(std::string(kAnotherPc)));
    case LockRefusal::Kind::kLeftBehind:
      return "The last backup to " + platform::path_as_shown(refusal.folder) +
             " is still waiting for the drive. Unplug it and plug it in again, or restart "
             "Holvanta Backup.";
    case LockRefusal::Kind::kFolder:
      break;
  }
  return std::nullopt;
}

std::optional<LockRefusal> left_behind_on(std::string_view folder) {
  HeldHere& h = held_here();
  std::lock_guard lock(h.mu);
  auto same = [&](const std::string& f) { return same_path(f, folder); };
  if (std::none_of(h.folders.begin(), h.folders.end(), same)) return std::nullopt;
  return LockRefusal{.kind = LockRefusal::Kind::kLeftBehind, .folder = std::string(folder)};
}

size_t backup_folder_locks_held() {
  HeldHere& h = held_here();
  std::lock_guard lock(h.mu);
  return h.folders.size();
}

BackupFolderLock::BackupFolderLock(std::string folder, std::string path, LockHolder holder,
                                   std::unique_ptr<platform::File> held, ProgressHandle progress,
                                   RefreshTimes times, std::string no_answer)
    : folder_(std::move(folder)),
      path_(std::move(path)),
      holder_(std::move(holder)),
      held_(std::move(held)) {
  refresher_ = std::make_unique<LockRefresher>(
      [path = path_, me = holder_] {
        // The run's own work on its own drive: waited for while the drive takes bytes.
        platform::JobWorkScope work;
        return refresh_lock(path, me);
      },
      [progress = std::move(progress)](std::string text) {
        ask_job_to_stop(*progress, std::move(text));
      },
      std::move(no_answer), times,
      [folder = folder_] { return platform::volumes().volume_activity(folder); });
}

BackupFolderLock::~BackupFolderLock() {
  refresher_.reset();
  if (read_lock(path_).holder == holder_) (void)platform::files().remove_file(path_);
  // Closed only once its name is gone: until then no look finds the lock unheld.
  held_.reset();
  release_folder(folder_);
}

Result<std::unique_ptr<BackupFolderLock>, LockRefusal> lock_backup_folder(
    std::string_view folder, ProgressHandle progress, RefreshTimes times,
    std::string_view no_answer) {
  size_t held_count = 0;
  if (!claim_folder(folder, held_count)) {
    log_info(std::to_string(held_count) + (held_count == 1 ? " run" : " runs") +
             " left behind still " + (held_count == 1 ? "holds" : "hold") +
             " a backup folder's lock.");
    return fail(LockRefusal{.kind = LockRefusal::Kind::kLeftBehind, .folder = std::string(folder)});
  }
  auto refused = [&](LockRefusal refusal) {
    release_folder(folder);
    return fail(std::move(refusal));
  };
  auto& m = platform::files();
  const std::string path = join_path(folder, kBackupLockName);
  const LockHolder me = this_holder();
  const std::string text = dump_compact(to_json(me));
  std::string last_host(kAnotherPc);
  for (int i = 0; i < kTries; ++i) {
    auto made = make_lock_file(path, text, me);
    if (made) {
      remove_leftovers(std::string(folder), me);
      try {
        return std::make_unique<BackupFolderLock>(std::string(folder), path, me, std::move(*made),
                                                  std::move(progress), times,
                                                  std::string(no_answer));
      } catch (...) {
        release_folder(folder);
        throw;
      }
    }
    if (made.error().code != win::kFileExists) return refused({.error = made.error()});
    auto info = m.metadata(path, false);
    if (!info) {
      if (is_gone(info.error().code)) continue;
      return refused({.error = info.error()});
    }
    if (!is_plain_file(*info)) {
      if (auto moved = move_out_of_the_way(path, std::string(folder), me); !moved) {
        return refused({.error = moved.error()});
      }
      continue;
    }
    FoundLock found = read_lock(path);
    if (found.gone) continue;
    if (found.error) return refused({.error = *found.error});
    Judgement judged = judge(path, found, info->last_write, me);
    // A file of the lock's work, removed meanwhile by a program that has taken the lock.
    if (judged.error && judged.error->code == win::kFileNotFound) continue;
    if (judged.error) return refused({.error = *judged.error});
    last_host = shown_holder(names_holder(found.holder) ? found.holder : std::nullopt);
    if (!judged.stale) return refused({.kind = LockRefusal::Kind::kHeld, .held_on = last_host});
    auto cleared = clear_stale(path, found, info->last_write, me);
    if (!cleared) return refused({.error = cleared.error()});
    if (!*cleared) continue;
    log_info("Took over the lock of " + platform::path_as_shown(folder) + " left by " +
             (names_holder(found.holder) ? last_host : std::string("no holder")) + ": " +
             judged.why + ".");
  }
  return refused({.kind = LockRefusal::Kind::kHeld, .held_on = last_host});
}

}  // namespace hv
