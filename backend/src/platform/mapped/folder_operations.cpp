// The calls on folders: list, make (one or all on the way), remove (empty or with all in it).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/mapped/entry_info.h"
#include "platform/mapped/folder_names.h"
#include "platform/mapped/host_paths.h"
#include "platform/mapped/path_resolution.h"
#include "platform/mapped/stored_attributes.h"
#include "util/win_path.h"

namespace hv::platform {
namespace {

// Removes a folder's contents through file descriptors, so no link is ever followed.
int remove_tree_at(int parent_fd, const char* name) {
  int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int e = errno;
    ::close(fd);
    return e;
  }
  int first_error = 0;
  while (dirent* ent = ::readdir(dir)) {
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    if (::fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    int e = 0;
    if (S_ISDIR(st.st_mode)) {
      e = remove_tree_at(fd, ent->d_name);
    } else if (::unlinkat(fd, ent->d_name, 0) != 0) {
      e = errno;
    }
    if (e && !first_error) first_error = e;
  }
  ::closedir(dir);
  if (first_error) return first_error;
  return ::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace

OsResult<int> MappedMachine::open_to_list(std::string_view path, struct stat& st, Mount& mount) {
  if (auto f = check_fault(path, "list"); !f) return fail(f.error());
  auto p = find(path, Intent::kRead);
  if (!p) return fail(p.error());
  if (!p->exists) return fail(err(win::kFileNotFound));
  HostFd fd(p->open(O_RDONLY | O_DIRECTORY));
  if (fd.get() < 0) {
    if (errno == ENOTDIR) return fail(err(win::kDirectory));
    return fail(p->open_error(errno));
  }
  // Opened by its name, links not followed, the folder is on the device the look just saw, so
  // its stat serves; a root or a link is looked at again, through the handle.
  if (p->is_root() || S_ISLNK(p->st.st_mode)) {
    if (::fstat(fd.get(), &st) != 0) return fail(p->error(errno));
  } else {
    st = p->st;
  }
  mount = p->mount;
  return fd.release();
}

OsResult<std::vector<FileInfo>> MappedMachine::list_dir(std::string_view path,
                                                        bool stored_attributes) {
  struct stat dir_st;
  Mount mount;
  auto opened = open_to_list(path, dir_st, mount);
  if (!opened) return fail(opened.error());
  HostFd fd(*opened);
  std::vector<FileInfo> out;
  const int dir_fd = fd.get();
  std::string dir_host;  // read only where another volume may start
  int read_error = for_each_name(dir_fd, [&](const char* name, unsigned char) {
    std::string n = name;
    struct stat st;
    // Looked up from the open folder: no walk of the whole path per entry.
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;  // gone
    uint32_t stored = stored_attributes ? stored_bits_at(dir_fd, n) : 0;
    FileInfo info =
        describe(st, stored, S_ISLNK(st.st_mode) && leads_to_folder(dir_fd, n), mount.keeps_modes);
    if (S_ISDIR(st.st_mode) && st.st_dev != dir_st.st_dev) {
      if (dir_host.empty()) dir_host = real_path(dir_fd);
      if (is_other_volume(child_host(dir_host, n))) mark_mount_point(info);
    }
    info.name = listed_name(n, mount.windows_names_only);
    out.push_back(std::move(info));
  });
  // Part of a folder is never passed off as the whole of it.
  if (read_error != 0) return fail(OsError{windows_code_for_errno(read_error, mount.network)});
  std::sort(out.begin(), out.end(),
            [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  return out;
}

OsResult<void> MappedMachine::remove_dir(std::string_view path) {
  if (auto f = check_fault(path, "remove"); !f) return f;
  auto p = find(path, Intent::kChange);
  if (!p) return fail(p.error());
  if (!p->exists) return fail(err(win::kFileNotFound));
  if (p->is_root()) return fail(err(win::kAccessDenied));
  int rc;
  if (S_ISLNK(p->st.st_mode)) {
    if (!leads_to_folder(p->dir, p->name)) return fail(err(win::kDirectory));
    rc = ::unlinkat(p->dir, p->name.c_str(), 0);
  } else {
    if (!S_ISDIR(p->st.st_mode)) return fail(err(win::kDirectory));
    rc = ::unlinkat(p->dir, p->name.c_str(), AT_REMOVEDIR);
    if (rc != 0 && errno == EEXIST) return fail(err(win::kDirNotEmpty));
    if (rc == 0) names_.forget();  // its own names, should its inode come back
  }
  if (rc != 0) return fail(p->error(errno));
  names_.note(p->dir, p->mount.windows_names_only, p->name, {});
  return {};
}

OsResult<void> MappedMachine::remove_tree(std::string_view path) {
  if (auto f = check_fault(path, "remove"); !f) return f;
  auto p = find(path, Intent::kChange);
  if (!p) return fail(p.error());
  if (!p->exists) return fail(err(win::kFileNotFound));
  if (p->is_root()) return fail(err(win::kAccessDenied));
  if (!S_ISDIR(p->st.st_mode)) {
    if (::unlinkat(p->dir, p->name.c_str(), 0) != 0) return fail(p->error(errno));
    names_.note(p->dir, p->mount.windows_names_only, p->name, {});
    return {};
  }
  names_.forget();  // folders inside the tree go with it
  int e = remove_tree_at(p->dir, p->name.c_str());
  if (e) return fail(e == EEXIST ? err(win::kDirNotEmpty) : p->error(e));
  names_.note(p->dir, p->mount.windows_names_only, p->name, {});
  return {};
}

OsResult<void> MappedMachine::create_dir(std::string_view path,
                                         std::optional<uint32_t> permissions) {
  if (auto f = check_fault(path, "create_dir"); !f) return f;
  auto p = find(path, Intent::kCreate);
  if (!p) return fail(p.error());
  return create_dir_at(*p, permissions);
}

OsResult<void> MappedMachine::create_dir_at(Place& p, std::optional<uint32_t> permissions) {
  if (p.exists || p.is_root()) return fail(err(win::kAlreadyExists));
  const mode_t mode = permissions ? (*permissions & kPermissionBits) : 0777;
  if (::mkdirat(p.dir, p.name.c_str(), mode) != 0) return fail(p.error(errno));
  names_.note(p.dir, p.mount.windows_names_only, {}, p.name);
  if (permissions && p.mount.keeps_modes) {
    // Made with no more than `mode`, the folder gets back what the process's mask took away.
    // Should that fail, it stays narrower than asked, never wider: nothing to report.
    HostFd made(::openat(p.dir, p.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (made.get() >= 0 && ::fstat(made.get(), &st) == 0 &&
        (st.st_mode & kPermissionBits) != mode) {
      (void)::fchmodat(AT_FDCWD, fd_path(made.get()).c_str(), mode, 0);
    }
  }
  return {};
}

OsResult<void> MappedMachine::create_dirs(std::string_view path, const FolderModes& modes) {
  auto p = find(path, Intent::kRead);
  auto made = make_folder(p, path, modes);
  if (!made) return fail(made.error());
  return {};
}

OsResult<bool> MappedMachine::make_folder(OsResult<Place>& found, std::string_view path,
                                          const FolderModes& modes) {
  if (!found && found.error().code != win::kPathNotFound) return fail(found.error());
  // Most calls find the folder already there (on a case-sensitive volume, as spelled).
  if (found && found->exists && (found->exact || !found->mount.case_sensitive)) {
    struct stat st = found->st;
    HostFd target;
    if (S_ISLNK(st.st_mode)) {
      target = HostFd(found->open(O_PATH));
      if (target.get() < 0 || ::fstat(target.get(), &st) != 0) st.st_mode = 0;
    }
    if (S_ISDIR(st.st_mode)) return false;
  }
  if (!found || found->exists) return make_dirs(path, modes);
  // Its parent is there: the folder is made in one step, as create_dir makes it.
  if (auto f = check_fault(path, "create_dir"); !f) return fail(f.error());
  if (found->mount.read_only) return fail(err(win::kAccessDenied));
  auto made = create_dir_at(*found, modes ? modes(path) : std::nullopt);
  if (made) return true;
  if (made.error().code != win::kAlreadyExists) return fail(made.error());
  auto info = metadata(path, true);  // made meanwhile
  if (!info || !info->is_dir()) return fail(made.error());
  return false;
}

OsResult<bool> MappedMachine::make_dirs(std::string_view path, const FolderModes& modes) {
  bool made_last = false;
  std::string cur = path_root(path);
  for (auto c : path_components(path)) {
    cur = join_path(cur, c);
    if (c == "..") made_last = false;  // a folder that was there before
    if (c == "." || c == "..") continue;
    auto made = create_dir(cur, modes ? modes(cur) : std::nullopt);
    made_last = bool(made);
    if (made) continue;
    if (made.error().code != win::kAlreadyExists) return fail(made.error());
    auto info = metadata(cur, true);
    if (!info || !info->is_dir()) return fail(made.error());
  }
  return made_last;
}

}  // namespace hv::platform
