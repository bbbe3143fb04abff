// The calls on an entry's facts: metadata, attributes, last-write time, writing out its data.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/mapped/entry_info.h"
#include "platform/mapped/file_times.h"
#include "platform/mapped/path_resolution.h"
#include "platform/mapped/stored_attributes.h"

namespace hv::platform {

OsResult<FileInfo> MappedMachine::metadata(std::string_view path, bool follow_links) {
  if (auto f = check_fault(path, "metadata"); !f) return fail(f.error());
  auto p = find(path, Intent::kRead);
  if (!p) return fail(p.error());
  if (!p->exists) return fail(err(win::kFileNotFound));
  uint32_t stored = p->is_root() ? stored_bits_at(p->dir, ".") : stored_bits_at(p->dir, p->name);
  FileInfo info;
  if (follow_links && S_ISLNK(p->st.st_mode)) {
    HostFd fd(p->open(O_PATH));
    struct stat st;
    if (fd.get() < 0) return fail(p->open_error(errno));
    if (::fstat(fd.get(), &st) != 0) return fail(p->error(errno));
    info = describe(st, stored, false, p->mount.keeps_modes);
  } else {
    info = describe(p->st, stored, S_ISLNK(p->st.st_mode) && leads_to_folder(p->dir, p->name),
                    p->mount.keeps_modes);
    struct stat parent;
    if (!follow_links && !p->is_root() && S_ISDIR(p->st.st_mode) && ::fstat(p->dir, &parent) == 0 &&
        parent.st_dev != p->st.st_dev) {
      if (is_other_volume(child_host(real_path(p->dir), p->name))) mark_mount_point(info);
    }
  }
  info.name = p->stored_name();
  const bool windows_names = p->mount.windows_names_only;
  if (!p->is_root() && !p->mount.case_sensitive &&
      !names_.is_stored_name(p->dir, windows_names, p->name)) {
    // The file system found it under the name asked for; it is stored in another case.
    if (auto stored = names_.name_in(p->dir, windows_names, info.name);
        stored && !stored->empty()) {
      info.name = listed_name(*stored, windows_names);
    }
  }
  return info;
}

OsResult<void> MappedMachine::flush(std::string_view path) {
  auto p = find(path, Intent::kRead);
  if (!p) return fail(p.error());
  if (!p->exists) return fail(err(win::kFileNotFound));
  // Linux writes out a file's or folder's data through any descriptor open on it.
  HostFd fd(p->open(O_RDONLY));
  if (fd.get() < 0) return fail(p->open_error(errno));
  if (::fsync(fd.get()) != 0) return fail(p->error(errno));
  return {};
}

OsResult<void> MappedMachine::flush_volume(std::string_view path) {
  if (auto f = check_fault(path_root(path), "flush"); !f) return f;
  auto p = find(path, Intent::kRead);
  if (!p) return fail(p.error());
  if (!p->exists) return fail(err(win::kFileNotFound));
  HostFd fd(p->open(O_RDONLY | O_NOFOLLOW));
  if (fd.get() < 0) return fail(p->open_error(errno));
  if (int e = flush_through(fd.get(), p->mount); e != 0) return fail(p->error(e));
  return {};
}

int MappedMachine::flush_through(int fd, const Mount& mount) {
  if (!mount.shared) {
    ++volume_flushes_;
    return sync_volume_of(fd);
  }
  // EINVAL: a folder the file system cannot flush alone.
  if (::fsync(fd) != 0 && errno != EINVAL) return errno;
  return 0;
}

int MappedMachine::flush_copy_through(int fd, const Mount& mount) {
  if (!mount.shared || !mount.journals_in_order) {
    ++file_flushes_;
    return sync_file_of(fd);
  }
  // No flush of its own is needed: the blocks' allocation and size are journaled before the
  // rename that follows them, the journal commits in order, and the commit that makes the name
  // durable flushes the disk's cache first. So after a power cut a name never stands over
  // bytes the disk does not have, once those bytes have reached the disk before the rename.
  ++write_out_waits_;
  return await_write_out_of(fd);
}

bool MappedMachine::volume_shared(std::string_view path) {
  auto m = mount_for(path_root(path));
  return m && m->shared;
}

bool MappedMachine::write_out_suffices(std::string_view path) {
  auto m = mount_for(path_root(path));
  return m && m->shared && m->journals_in_order;
}

OsResult<void> MappedMachine::set_last_write(std::string_view path, uint64_t file_time) {
  if (auto f = check_fault(path, "set_time"); !f) return f;
  auto p = find(path, Intent::kChange);
  if (!p) return fail(p.error());
  if (!p->exists) return fail(err(win::kFileNotFound));
  struct timespec times[2];
  both_times(p->mount.fat_times ? within_fat_times(file_time) : file_time, times);
  int rc;
  if (p->is_root() || S_ISLNK(p->st.st_mode)) {
    HostFd fd(p->open(O_PATH));
    if (fd.get() < 0) return fail(p->open_error(errno));
    rc = ::utimensat(AT_FDCWD, fd_path(fd.get()).c_str(), times, 0);
  } else {
    rc = ::utimensat(p->dir, p->name.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  if (rc != 0) return fail(p->error(errno));
  return {};
}

OsResult<void> MappedMachine::set_permissions(std::string_view path, uint32_t bits) {
  if (auto f = check_fault(path, "permissions"); !f) return f;
  auto p = find(path, Intent::kChange);
  if (!p) return fail(p.error());
  if (!p->exists) return fail(err(win::kFileNotFound));
  bits &= kPermissionBits;
  // A change costs the file system a journaled write; the look was made already.
  if (!p->mount.keeps_modes || S_ISLNK(p->st.st_mode) ||
      (p->st.st_mode & kPermissionBits) == bits) {
    return {};
  }
  HostFd fd(p->open(O_PATH | O_NOFOLLOW));
  if (fd.get() < 0) return fail(p->open_error(errno));
  if (::fchmodat(AT_FDCWD, fd_path(fd.get()).c_str(), bits, 0) != 0 &&
      !mode_change_refused(errno)) {
    return fail(p->error(errno));
  }
  return {};
}

OsResult<uint32_t> MappedMachine::get_attributes(std::string_view path) {
  auto info = metadata(path, false);
  if (!info) return fail(info.error());
  return info->attributes;
}

OsResult<void> MappedMachine::set_attributes(std::string_view path, uint32_t attributes) {
  if (auto f = check_fault(path, "attributes"); !f) return f;
  auto p = find(path, Intent::kChange);
  if (!p) return fail(p.error());
  if (!p->exists) return fail(err(win::kFileNotFound));
  const struct stat& st = p->st;
  if (S_ISLNK(st.st_mode)) return {};  // a link's own attributes are not kept on the host
  if (S_ISREG(st.st_mode)) {
    mode_t mode = st.st_mode & 07777;
    mode = (attributes & attr::kReadOnly) ? (mode & ~mode_t{0222}) : (mode | S_IWUSR);
    if (::fchmodat(p->dir, p->name.c_str(), mode, 0) != 0) return fail(p->error(errno));
  }
  std::string at = p->is_root() ? fd_path(p->dir) : fd_path(p->dir, p->name);
  if (int e = store_bits(at, attributes); e != 0) return fail(p->error(e));
  return {};
}

}  // namespace hv::platform
