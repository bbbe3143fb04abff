// Where a Windows path leads on a mapped volume. MappedMachine::find (path_resolution.cpp)
// holds the volume's root open and resolves the path beneath it, or beneath the innermost
// fence the path passes, so that no step or link leads out: in one step where each name
// reaches the host as spelled, else name by name in any case (name_cache.h). What it gives is
// a Place, which the calls on files and folders then work on. Only mapped/ includes this.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/host_errors.h"
#include "platform/mapped/beneath.h"
#include "platform/mapped/fd_file.h"
#include "platform/mapped/host_names.h"
#include "platform/mapped/host_paths.h"
#include "platform/mapped/mapped_machine.h"
#include "util/win_path.h"

namespace hv::platform {

inline OsError err(uint32_t code) { return OsError{code}; }
inline OsError errno_error(int e, bool network) { return err(windows_code_for_errno(e, network)); }

// "X:\...", "X:" or "\\server\share...": anything else (a relative path, "X:rel") would be
// taken from the process's working folder.
inline bool is_windows_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos || path_root(path).empty()) return false;
  return path[1] != ':' || path.size() == 2 || is_path_sep(path[2]);
}

// An open handle on a volume's root folder, checked by the volume's device id.
struct MappedMachine::RootHandle {
  std::string host;
  dev_t dev = 0;
  HostFd fd;
  // RENAME_NOREPLACE was refused on this volume (FUSE file systems): rename_noreplace goes
  // straight to its other way.
  std::atomic<bool> noreplace_refused{false};
  // The volume makes no unnamed files (O_TMPFILE): new files are made as partial files.
  std::atomic<bool> unnamed_refused{false};
  // The volume makes no hard links (exFAT): rename_noreplace tries none.
  std::atomic<bool> links_refused{false};
};

enum class MappedMachine::Intent {
  kRead,
  kChange,  // refused on a read-only mount
  kCreate,  // a change that may make the entry: on a case-sensitive volume the final name
            // is taken exactly as given
};

// A folder fenced in: a path below it is resolved from `fd`.
struct MappedMachine::FenceEntry {
  std::string root;                // the root's text, lower-cased
  std::vector<std::string> parts;  // the folder's parts after the root, case-folded
  std::shared_ptr<RootHandle> volume;
  HostFd fd;        // the folder itself
  std::string rel;  // its host path below the root
};

// Where a path leads on its volume.
struct MappedMachine::Place {
  Mount mount;
  std::shared_ptr<RootHandle> root;
  // The folder `rel` lies below, and how a walk from it may go: the root's handle, or a
  // fence's folder (kept open by `fence`), from which no link is followed.
  int base = -1;
  std::string base_rel;  // the base's host path below the root
  Beneath how = Beneath::kLinksInside;
  std::shared_ptr<const FenceEntry> fence;
  HostFd owned;         // the folder that holds the entry, unless that is the root or a Folder's
  int dir = -1;         // the folder that holds the entry (the root's own handle for a root)
  std::string name;     // the entry's host name in `dir`; empty for the root itself
  std::string rel;      // its host path below `base`
  std::string wanted;   // the Windows name asked for
  bool exists = false;  // `st` then holds the entry's lstat
  struct stat st {};
  bool exact = true;                  // every name was found as given, none in another case
  std::optional<FolderId> known_dir;  // `dir`'s identity, where a Folder holds it

  const FolderId* dir_id() const { return known_dir ? &*known_dir : nullptr; }

  bool is_root() const { return name.empty(); }
  // The entry's host path below the root.
  std::string root_rel() const { return join_host(base_rel, rel); }
  std::string host() const {
    std::string below = root_rel();
    if (below.empty()) return mount.host.empty() ? "/" : mount.host;
    return mount.host + "/" + below;
  }
  // The entry's Windows name as its folder lists it (a root's, as the folder it is mounted on).
  std::string stored_name() const {
    return is_root() ? windows_name(host_base(mount.host))
                     : listed_name(name, mount.windows_names_only);
  }
  // Opens the entry itself; a link is followed, staying on the drive (not at all below a
  // fence).
  int open(int flags, mode_t mode = 0) const {
    if (exists && !is_root() && !S_ISLNK(st.st_mode)) {
      return ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    }
    return open_below(rel, flags, mode);
  }
  // Opens host path `below` under `base`, as `how` allows.
  int open_below(const std::string& below, int flags, mode_t mode = 0) const {
    return open_beneath(base, below, flags, mode, how);
  }
  OsError open_error(int e) const {
    // The kernel refused a step out of the drive or the fence (by ".." or a link).
    if (how != Beneath::kAnywhere && (e == EXDEV || e == ELOOP)) return err(win::kAccessDenied);
    return error(e);
  }
  OsError error(int e) const { return errno_error(e, mount.network); }
  // Makes `base` the fence's folder.
  void set_fence(std::shared_ptr<const FenceEntry> entry) {
    fence = std::move(entry);
    base = dir = fence->fd.get();
    base_rel = fence->rel;
    how = Beneath::kNoLinks;
  }
};

// An entry entry_in found: its host name, its lstat, and whether it was found as asked.
struct MappedMachine::Entry {
  std::string name;
  struct stat st {};
  bool exact = true;
};

}  // namespace hv::platform
