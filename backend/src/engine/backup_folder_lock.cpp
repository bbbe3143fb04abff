#include "engine/backup_folder_lock.h"

#include "places/skip_rules.h"
#include "platform/desktop.h"
#include "platform/file_io.h"
#include "platform/files.h"
#include "util/file_gone.h"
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

// What stands at a lock file's name: nothing any more, a holder, or a file that names none.
struct FoundLock {
  bool gone = false;
  std::optional<LockHolder> holder{};
};

FoundLock read_lock(const std::string& path) {
  auto text = platform::read_whole_file(path, kLockReadLimit);
  if (!text) return {.gone = is_gone(text.error().code)};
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

bool holder_gone(const LockHolder& holder, const LockHolder& me) {
  auto& m = platform::desktop();
  if (!equals_ascii_ci(holder.host, me.host)) return false;
  return holder.pid == me.pid || !m.process_running(holder.pid);
}

// Removes the lock judged stale, having first moved it to a name of this process's own: of two
// programs taking one lock over at once, only one moves it, so neither removes a lock the other
// has just made. A lock that is not the one judged (made anew meanwhile) is put back. The name
// aside is a partial copy's, which nothing shows or backs up.
platform::OsResult<void> clear_stale(const std::string& path, const FoundLock& judged,
                                     const LockHolder& me) {
  auto& m = platform::files();
  const std::string aside = path + "." + std::to_string(me.pid) + std::string(kPartialSuffix);
  (void)m.remove_file(aside);
  auto moved = m.rename(path, aside, false);
  if (!moved) {
    if (is_gone(moved.error().code)) return {};
    return moved;
  }
  FoundLock found = read_lock(aside);
  if (!found.gone && found.holder == judged.holder) return m.remove_file(aside);
  (void)m.rename(aside, path, false);
  return {};
}

}  // namespace

std::string folder_held_text(std::string_view host) {
  return "This backup is being written by another copy of Holvanta Backup (on " +
         std::string(host) + "). Try again when it has finished.";
}

BackupFolderLock::~BackupFolderLock() {
  if (read_lock(path_).holder == holder_) (void)platform::files().remove_file(path_);
}

Result<std::unique_ptr<BackupFolderLock>, LockRefusal> lock_backup_folder(std::string_view folder) {
  auto& m = platform::desktop();
  const std::string path = join_path(folder, kBackupLockName);
  const LockHolder me{m.env("COMPUTERNAME").value_or(""), m.process_id()};
  const std::string text = dump_compact(to_json(me));
  std::string last_host = me.host;
  for (int i = 0; i < kTries; ++i) {
    auto made = make_lock_file(path, text);
    if (made) return std::make_unique<BackupFolderLock>(path, me);
    if (made.error().code != win::kFileExists) return fail(LockRefusal{.error = made.error()});
    FoundLock found = read_lock(path);
    if (found.gone) continue;
    if (found.holder) {
      if (!holder_gone(*found.holder, me)) return fail(LockRefusal{.held_on = found.holder->host});
      last_host = found.holder->host;
    }
    if (auto cleared = clear_stale(path, found, me); !cleared) {
      return fail(LockRefusal{.error = cleared.error()});
    }
  }
  return fail(LockRefusal{.held_on = last_host});
}

}  // namespace hv
