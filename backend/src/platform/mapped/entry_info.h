// The Windows view of a host entry (FileInfo without its name) from its lstat and the
// attribute bits stored on it. Inline: a listing describes every entry of a folder.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "platform/machine.h"
#include "platform/mapped/file_times.h"

namespace hv::platform {

// True when entry `name` of open folder `dir`, a link followed, is a folder.
inline bool leads_to_folder(int dir, const std::string& name) {
  struct stat target;
  return ::fstatat(dir, name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode);
}

// The Windows view of a host entry without its name. `st` is its lstat, or the stat of a
// followed link's target; a link is a reparse point (a folder when `link_to_folder`). Its
// permission bits are told where its volume `keeps_modes`.
inline FileInfo describe(const struct stat& st, uint32_t stored, bool link_to_folder,
                         bool keeps_modes) {
  FileInfo info;
  uint32_t a = stored;
  if (S_ISLNK(st.st_mode)) {
    a |= attr::kReparsePoint;
    info.reparse_tag = kReparseTagSymlink;
    if (link_to_folder) a |= attr::kDirectory;
  } else if (S_ISDIR(st.st_mode)) {
    a |= attr::kDirectory;
  } else if (!S_ISREG(st.st_mode)) {
    a |= attr::kDevice;  // a named pipe, socket or device: no bytes to copy
  } else {
    info.size = static_cast<uint64_t>(st.st_size);
    if (!(st.st_mode & S_IWUSR)) a |= attr::kReadOnly;
  }
  if (a == 0) a = attr::kNormal;
  info.attributes = a;
  info.last_write = file_time_from_timespec(st.st_mtim);
  if (keeps_modes && !S_ISLNK(st.st_mode)) info.permissions = st.st_mode & kPermissionBits;
  return info;
}

// Another volume's root inside this one: a mounted folder, which walks pass over.
inline void mark_mount_point(FileInfo& info) {
  info.attributes |= attr::kReparsePoint;
  info.reparse_tag = kReparseTagMountPoint;
}

}  // namespace hv::platform
