// The calls on files: open for reading, create, rename, remove.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>

#include "platform/mapped/file_times.h"
#include "platform/mapped/path_resolution.h"
#include "util/unicode.h"
#include "util/win_path.h"

namespace hv::platform {
namespace {

bool is_read_only_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR);
}

bool hard_links_unsupported(int e) {
  return e == EPERM || e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS || e == EMLINK;
}

// The lock lives with the open file description, so closing it lets go.
class HostFileLock final : public FileLock {
 public:
  explicit HostFileLock(HostFd fd) : fd_(std::move(fd)) {}

 private:
  HostFd fd_;
};

}  // namespace

OsResult<std::unique_ptr<File>> MappedMachine::open_read(std::string_view path) {
  if (auto f = check_fault(path, "open"); !f) return fail(f.error());
  auto p = find(path, Intent::kRead);
  if (!p) return fail(p.error());
  return open_read_at(*p, path);
}

OsResult<std::unique_ptr<File>> MappedMachine::open_read_at(const Place& p, std::string_view path) {
  if (!p.exists) return fail(err(win::kFileNotFound));
  // Only a regular file is opened: opening a named pipe waits for a writer for good, and a
  // device may act on being opened. A link's target is looked at through a handle that opens
  // nothing, and that very file is then opened.
  HostFd fd;
  if (S_ISLNK(p.st.st_mode)) {
    HostFd target(p.open(O_PATH));
    if (target.get() < 0) return fail(p.open_error(errno));
    struct stat st;
    if (::fstat(target.get(), &st) != 0) return fail(p.error(errno));
    if (!S_ISREG(st.st_mode)) return fail(err(win::kAccessDenied));
    fd = HostFd(::open(fd_path(target.get()).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  } else {
    if (!S_ISREG(p.st.st_mode)) return fail(err(win::kAccessDenied));
    fd = HostFd(p.open(O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
  }
  if (fd.get() < 0) return fail(p.open_error(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(p.error(errno));
  // Something else may have taken the name since it was looked at.
  if (!S_ISREG(st.st_mode)) return fail(err(win::kAccessDenied));
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(p.error(errno));
  }
  auto file = FdFile::for_reading(fd.release(), p.mount.network, fault(path, "read"), st);
  if (!p.mount.keeps_modes) file->keep_no_modes();
  return std::unique_ptr<File>(std::move(file));
}

OsResult<std::unique_ptr<File>> MappedMachine::create_file(std::string_view path) {
  if (auto f = check_fault(path, "create"); !f) return fail(f.error());
  auto p = find(path, Intent::kCreate);
  if (!p) return fail(p.error());
  return create_file_at(*p, path);
}

OsResult<std::unique_ptr<File>> MappedMachine::create_new_file(std::string_view path) {
  return create_new_file(path, kNewFilePermissions);
}

OsResult<std::unique_ptr<File>> MappedMachine::create_new_file(std::string_view path,
                                                               uint32_t permissions) {
  if (auto f = check_fault(path, "create"); !f) return fail(f.error());
  auto p = find(path, Intent::kCreate);
  if (!p) return fail(p.error());
  return create_file_at(*p, path, true, permissions);
}

OsResult<std::unique_ptr<File>> MappedMachine::create_file_at(Place& p, std::string_view path,
                                                              bool only_new, uint32_t permissions) {
  if (p.is_root()) return fail(err(win::kAccessDenied));
  if (only_new && p.exists) return fail(err(win::kFileExists));
  int fd;
  bool link = false;
  if (p.exists) {
    struct stat st = p.st;
    link = S_ISLNK(st.st_mode);
    if (link) {
      HostFd target(p.open(O_PATH));
      if (target.get() >= 0) {
        ::fstat(target.get(), &st);
      } else if (errno == ENOENT) {
        st.st_mode = S_IFREG | S_IWUSR;  // a link to nothing yet: the file is made
      } else {
        return fail(p.open_error(errno));
      }
    }
    if (S_ISDIR(st.st_mode) || is_read_only_file(st)) return fail(err(win::kAccessDenied));
    fd = p.open(O_WRONLY | O_TRUNC | (link ? O_CREAT : 0), 0666);
    if (fd < 0) return fail(p.open_error(errno));
  } else {
    // A new file only: one that appeared since the look is never emptied.
    int excl = only_new ? O_EXCL : O_TRUNC;
    fd = ::openat(p.dir, p.name.c_str(), O_WRONLY | O_CREAT | excl | O_NOFOLLOW | O_CLOEXEC,
                  permissions & kPermissionBits);
    if (fd < 0) return fail(only_new && errno == EEXIST ? err(win::kFileExists) : p.error(errno));
    names_.note(p.dir, p.mount.windows_names_only, {}, p.name, p.dir_id());
  }
  auto file = std::make_unique<FdFile>(fd, p.mount.network, std::nullopt, fault(path, "write"));
  if (p.mount.fat_times) file->keep_fat_times();
  if (!p.mount.keeps_modes) file->keep_no_modes();
  if (p.mount.writes_at_close) {
    file->set_time_by_name(HostFd(::fcntl(p.dir, F_DUPFD_CLOEXEC, 0)), p.name,
                           link ? 0 : AT_SYMLINK_NOFOLLOW);
  }
  return wrap_created(std::move(file));
}

OsResult<std::unique_ptr<FileLock>> MappedMachine::lock_file(std::string_view path) {
  if (auto f = check_fault(path, "lock"); !f) return fail(f.error());
  auto p = find(path, Intent::kCreate);
  if (!p) return fail(p.error());
  if (p->is_root()) return fail(err(win::kAccessDenied));
  HostFd fd;
  if (p->exists) {
    if (!S_ISREG(p->st.st_mode)) return fail(err(win::kAccessDenied));
    fd = HostFd(p->open(O_RDONLY | O_NOFOLLOW));
    if (fd.get() < 0) return fail(p->open_error(errno));
  } else {
    fd = HostFd(
        ::openat(p->dir, p->name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.get() < 0) return fail(p->error(errno));
    names_.note(p->dir, p->mount.windows_names_only, {}, p->name, p->dir_id());
  }
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(p->error(errno));
  }
  return std::unique_ptr<FileLock>(std::make_unique<HostFileLock>(std::move(fd)));
}

OsResult<Files::HeldLock> MappedMachine::lock_held(std::string_view path) {
  if (auto f = check_fault(path, "open"); !f) return fail(f.error());
  auto p = find(path, Intent::kRead);
  if (!p) return fail(p.error());
  if (!p->exists) return fail(err(win::kFileNotFound));
  // A pipe would wait for a writer, a device may act on being opened, a link leads elsewhere.
  if (p->is_root() || !S_ISREG(p->st.st_mode)) return fail(err(win::kAccessDenied));
  HostFd fd(p->open(O_RDONLY | O_NONBLOCK));
  if (fd.get() < 0) return fail(errno == ELOOP ? err(win::kAccessDenied) : p->error(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(p->error(errno));
  if (!S_ISREG(st.st_mode)) return fail(err(win::kAccessDenied));
  // Asked, not taken: a look never stands in the way of the holder or of another look. Asked
  // as a read lock, so only a write lock answers: a holder writes its lock file, while anyone
  // who may only read it (another user of this PC) can take no more than a read lock, which
  // holds nothing.
  struct flock whole {};
  whole.l_type = F_RDLCK;
  whole.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_OFD_GETLK, &whole) != 0) {
    if (is_lock_refused(errno)) return HeldLock::kNotKept;
    return fail(p->error(errno));
  }
  return whole.l_type == F_UNLCK ? HeldLock::kFree : HeldLock::kHeld;
}

OsResult<void> MappedMachine::rename_new(std::string_view from, std::string_view to) {
  return new_name(from, to, false);
}

OsResult<void> MappedMachine::link_new(std::string_view from, std::string_view to) {
  return new_name(from, to, true);
}

OsResult<void> MappedMachine::new_name(std::string_view from, std::string_view to, bool link) {
  if (auto f = check_fault(from, "rename"); !f) return f;
  if (!is_windows_path(from) || !is_windows_path(to)) return fail(err(win::kInvalidName));
  if (!same_path(path_root(from), path_root(to))) return fail(err(win::kNotSameDevice));
  auto src = find(from, Intent::kChange);
  if (!src) return fail(src.error());
  auto dst = find(to, Intent::kCreate);
  if (!dst) return fail(dst.error());
  if (!src->exists) return fail(err(win::kFileNotFound));
  if (src->is_root() || dst->is_root() || S_ISDIR(src->st.st_mode)) {
    return fail(err(win::kAccessDenied));
  }
  // Taken in another spelling, where the host tells spellings apart.
  if (dst->exists) return fail(err(win::kAlreadyExists));
  const char* src_name = src->name.c_str();
  const char* dst_name = dst->name.c_str();
  int rc = link ? ::linkat(src->dir, src_name, dst->dir, dst_name, 0)
                : ::renameat2(src->dir, src_name, dst->dir, dst_name, RENAME_NOREPLACE);
  if (rc != 0) {
    if (errno == EEXIST) return fail(err(win::kAlreadyExists));
    if (link ? hard_links_unsupported(errno) : (errno == EINVAL || errno == ENOSYS)) {
      return fail(err(win::kNotSupported));
    }
    return fail(dst->error(errno));
  }
  const bool windows_names = dst->mount.windows_names_only;
  if (link) {
    names_.note(dst->dir, windows_names, {}, dst->name, dst->dir_id());
  } else if (src->dir == dst->dir) {
    names_.note(dst->dir, windows_names, src->name, dst->name, dst->dir_id());
  } else {
    names_.note(src->dir, windows_names, src->name, {});
    names_.note(dst->dir, windows_names, {}, dst->name);
  }
  return {};
}

bool MappedMachine::same_entry(const Place& a, const Place& b) {
  if (host_parent_of(a.root_rel()) != host_parent_of(b.root_rel())) return false;
  if (a.st.st_dev == b.st.st_dev && a.st.st_ino == b.st.st_ino) return true;
  // A FUSE file system may number one file differently under each spelling; where the file
  // system itself ignores case, a name it found that is not stored is the stored one.
  const bool windows_names = b.mount.windows_names_only;
  return to_lower(listed_name(a.name, windows_names)) ==
             to_lower(listed_name(b.name, windows_names)) &&
         !names_.is_stored_name(b.dir, windows_names, b.name);
}

OsResult<void> MappedMachine::rename(std::string_view from, std::string_view to, bool replace) {
  if (auto f = check_fault(from, "rename"); !f) return f;
  if (!is_windows_path(from) || !is_windows_path(to)) return fail(err(win::kInvalidName));
  if (!same_path(path_root(from), path_root(to))) return fail(err(win::kNotSameDevice));
  auto src = find(from, Intent::kChange);
  if (!src) return fail(src.error());
  auto dst = find(to, Intent::kCreate);
  if (!dst) return fail(dst.error());
  return rename_at(*src, *dst, replace);
}

OsResult<void> MappedMachine::rename_at(Place& src, Place& dst, bool replace, bool dst_locked) {
  if (!src.exists) return fail(err(win::kFileNotFound));
  if (src.is_root() || dst.is_root()) return fail(err(win::kAccessDenied));
  const struct stat& sst = src.st;
  const struct stat& dst_st = dst.st;
  int rc;
  if (dst.exists && same_entry(src, dst)) {
    // The same entry under another spelling: it takes the new one.
    dst.name = name_to_store(dst.wanted, dst.mount.windows_names_only);
    if (dst.name == src.name) return {};
    rc = ::renameat(src.dir, src.name.c_str(), dst.dir, dst.name.c_str());
  } else if (dst.exists) {
    if (S_ISDIR(dst_st.st_mode) || S_ISDIR(sst.st_mode)) return fail(err(win::kAccessDenied));
    if (!replace) return fail(err(win::kAlreadyExists));
    if (is_read_only_file(dst_st)) return fail(err(win::kAccessDenied));
    rc = ::renameat(src.dir, src.name.c_str(), dst.dir, dst.name.c_str());
    // A file system that ignores case may keep either spelling: the folder is read again
    // (a fresh folder too).
    if (rc == 0) names_.forget(dst.dir);
  } else {
    rc = replace ? ::renameat(src.dir, src.name.c_str(), dst.dir, dst.name.c_str())
                 : rename_noreplace(src, dst, dst_locked);
  }
  if (rc != 0) return fail(dst.error(errno));
  const bool windows_names = dst.mount.windows_names_only;
  if (src.dir == dst.dir) {
    names_.note(dst.dir, windows_names, src.name, dst.name, dst.dir_id());
  } else {
    names_.note(src.dir, windows_names, src.name, {});
    names_.note(dst.dir, windows_names, {}, dst.name);
  }
  return {};
}

std::mutex& MappedMachine::rename_lock(const FolderId& dir) {
  return rename_locks_[(std::hash<ino_t>()(dir.ino) ^ dir.dev) % kRenameLocks];
}

bool MappedMachine::renames_by_look(const Place& p) {
  return p.root && p.root->noreplace_refused.load(std::memory_order_relaxed);
}

int MappedMachine::rename_noreplace(const Place& src, const Place& dst, bool dst_locked) {
  RootHandle& root = *src.root;
  const char* from = src.name.c_str();
  const char* to = dst.name.c_str();
  if (!root.noreplace_refused.load()) {
    if (::renameat2(src.dir, from, dst.dir, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL) return -1;
  }
  if (!S_ISDIR(src.st.st_mode) && !root.links_refused.load(std::memory_order_relaxed)) {
    // A second name, then the first one goes: the kernel refuses a name that is taken.
    if (::linkat(src.dir, from, dst.dir, to, 0) == 0) {
      root.noreplace_refused = true;
      if (::unlinkat(src.dir, from, 0) == 0) return 0;
      int e = errno;
      ::unlinkat(dst.dir, to, 0);
      errno = e;
      return -1;
    }
    if (!hard_links_unsupported(errno)) return -1;
    root.links_refused = true;
  }
  // No hard links here (exFAT), or a folder: a look at the target and the rename, with no
  // other rename of this machine onto a name of that folder in between.
  auto rename = [&] {
    if (::renameat(src.dir, from, dst.dir, to) != 0) return -1;
    root.noreplace_refused = true;
    return 0;
  };
  if (dst_locked) return rename();
  struct stat st;
  if (::fstat(dst.dir, &st) != 0) return -1;
  std::lock_guard lock(rename_lock(FolderId{st.st_dev, st.st_ino}));
  if (::fstatat(dst.dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  return rename();
}

OsResult<void> MappedMachine::remove_file(std::string_view path) {
  if (auto f = check_fault(path, "remove"); !f) return f;
  auto p = find(path, Intent::kChange);
  if (!p) return fail(p.error());
  return remove_file_at(*p);
}

OsResult<void> MappedMachine::remove_file_at(Place& p) {
  if (!p.exists) return fail(err(win::kFileNotFound));
  if (p.is_root() || S_ISDIR(p.st.st_mode) || is_read_only_file(p.st)) {
    return fail(err(win::kAccessDenied));
  }
  if (::unlinkat(p.dir, p.name.c_str(), 0) != 0) return fail(p.error(errno));
  names_.note(p.dir, p.mount.windows_names_only, p.name, {}, p.dir_id());
  return {};
}

}  // namespace hv::platform
