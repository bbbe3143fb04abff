#include "platform/mapped/mapped_machine.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "platform/mapped/file_times.h"
#include "platform/mapped/host_errors.h"
#include "platform/mapped/host_names.h"
#include "platform/mapped/stored_attributes.h"
#include "util/unicode.h"
#include "util/win_path.h"

namespace hv::platform {
namespace {

constexpr size_t kNameCacheFolders = 256;

OsError err(uint32_t code) { return OsError{code}; }
OsError errno_error(int e, bool network) { return err(windows_code_for_errno(e, network)); }

std::string host_base(const std::string& host) {
  auto slash = host.find_last_of('/');
  return slash == std::string::npos ? host : host.substr(slash + 1);
}

std::string join_host(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

// The host path of entry `name` of the folder at host path `dir`.
std::string child_host(const std::string& dir, const std::string& name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

std::string host_parent_of(const std::string& rel) {
  auto slash = rel.find_last_of('/');
  return slash == std::string::npos ? std::string{} : rel.substr(0, slash);
}

// A path that reaches an entry through an open folder rather than by its mount-point path.
std::string fd_path(int fd, const std::string& name = {}) {
  std::string p = "/proc/self/fd/" + std::to_string(fd);
  return name.empty() ? p : p + "/" + name;
}

// The host path an open file or folder has now.
std::string real_path(int fd) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(fd_path(fd).c_str(), buf, sizeof(buf));
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string{};
}

// "X:\...", "X:" or "\\server\share...": anything else (a relative path, "X:rel") would be
// taken from the process's working folder.
bool is_windows_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos || path_root(path).empty()) return false;
  return path[1] != ':' || path.size() == 2 || is_path_sep(path[2]);
}

// The components after the root, with "." dropped and ".." taken back no further than the
// root, as Windows makes a full path.
std::vector<std::string_view> normal_components(std::string_view path) {
  std::vector<std::string_view> comps;
  for (auto c : path_components(path)) {
    if (c == ".") continue;
    if (c == "..") {
      if (!comps.empty()) comps.pop_back();
      continue;
    }
    comps.push_back(c);
  }
  return comps;
}

bool leads_to_folder(int dir, const std::string& name) {
  struct stat target;
  return ::fstatat(dir, name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode);
}

// The Windows view of a host entry without its name. `st` is its lstat, or the stat of a
// followed link's target; a link is a reparse point (a folder when `link_to_folder`).
FileInfo describe(const struct stat& st, uint32_t stored, bool link_to_folder) {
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
  return info;
}

// Another volume's root inside this one: a mounted folder, which walks pass over.
void mark_mount_point(FileInfo& info) {
  info.attributes |= attr::kReparsePoint;
  info.reparse_tag = kReparseTagMountPoint;
}

bool is_read_only_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR);
}

// Errors a file system gives for a name it cannot hold (exFAT and NTFS drivers refuse ":"
// with EINVAL; exfat-fuse answers ENOENT).
bool is_name_refused(int e) { return e == EINVAL || e == ENOENT || e == EILSEQ; }

// Makes a new entry under `name` (its host name) or, where the file system refuses that name,
// under `wanted` (its Windows form); `name` becomes the one used. `make` returns below 0 with
// errno set on failure.
template <class Make>
int make_entry(bool windows_names_only, std::string& name, const std::string& wanted, Make make) {
  const std::string* tries[] = {&name, &wanted};
  size_t count = name == wanted ? 1 : 2;
  int rc = -1;
  errno = EINVAL;
  for (size_t i = 0; i < count; ++i) {
    if (windows_names_only && !windows_can_hold(*tries[i])) {
      errno = EINVAL;
      continue;
    }
    rc = make(*tries[i]);
    if (rc >= 0) {
      if (i > 0) name = wanted;
      return rc;
    }
    if (!is_name_refused(errno)) return rc;
  }
  return rc;
}

bool hard_links_unsupported(int e) {
  return e == EPERM || e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS || e == EMLINK;
}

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

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

using NamesByLower = std::unordered_multimap<std::string, std::string>;

// The first in byte order of the stored names with this lower-cased Windows form; empty when
// there is none.
std::string lowest_name(const NamesByLower& names, const std::string& lower) {
  std::string match;
  auto [first, last] = names.equal_range(lower);
  for (auto m = first; m != last; ++m) {
    if (match.empty() || m->second < match) match = m->second;
  }
  return match;
}

void change_names(NamesByLower& names, const std::string& gone, const std::string& added) {
  if (!gone.empty()) {
    auto [first, last] = names.equal_range(to_lower(windows_name(gone)));
    for (auto m = first; m != last; ++m) {
      if (m->second == gone) {
        names.erase(m);
        break;
      }
    }
  }
  if (!added.empty()) names.emplace(to_lower(windows_name(added)), added);
}

// Entries of the folder name cache that may go: all but those of fresh folders.
constexpr auto is_not_fresh = [](const auto& folder) { return !folder.second.fresh; };

// The first stored name with this lower-cased Windows form among a fresh folder's names.
template <class Fresh>
std::string lowest_fresh_name(Fresh& fresh, const std::string& lower) {
  std::lock_guard lock(fresh.mu);
  return lowest_name(fresh.by_lower, lower);
}

}  // namespace

std::string MappedMachine::Place::root_rel() const { return join_host(base_rel, rel); }

std::string MappedMachine::Place::host() const {
  std::string below = root_rel();
  if (below.empty()) return mount.host.empty() ? "/" : mount.host;
  return mount.host + "/" + below;
}

std::string MappedMachine::Place::stored_name() const {
  return windows_name(is_root() ? host_base(mount.host) : name);
}

int MappedMachine::Place::open(int flags, mode_t mode) const {
  if (exists && !is_root() && !S_ISLNK(st.st_mode)) {
    return ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  }
  return open_below(rel, flags, mode);
}

int MappedMachine::Place::open_below(const std::string& below, int flags, mode_t mode) const {
  return open_beneath(base, below, flags, mode, how);
}

OsError MappedMachine::Place::open_error(int e) const {
  // The kernel refused a step out of the drive or the fence (by ".." or a link).
  if (how != Beneath::kAnywhere && (e == EXDEV || e == ELOOP)) return err(win::kAccessDenied);
  return error(e);
}

OsError MappedMachine::Place::error(int e) const { return errno_error(e, mount.network); }

void MappedMachine::Place::set_fence(std::shared_ptr<const FenceEntry> entry) {
  fence = std::move(entry);
  base = dir = fence->fd.get();
  base_rel = fence->rel;
  how = Beneath::kNoLinks;
}

MappedMachine::~MappedMachine() = default;

OsResult<void> MappedMachine::check_fault(std::string_view path, std::string_view op) {
  if (auto code = fault(path, op)) return fail(err(*code));
  return {};
}

void MappedMachine::release_root(std::string_view root) {
  std::lock_guard lock(roots_mu_);
  roots_.erase(to_lower(root));
}

OsResult<std::shared_ptr<MappedMachine::RootHandle>> MappedMachine::root_handle(
    std::string_view root, const Mount& mount) {
  std::string key = to_lower(root);
  std::lock_guard lock(roots_mu_);
  auto it = roots_.find(key);
  if (it != roots_.end()) {
    std::shared_ptr<RootHandle> held = it->second.lock();
    if (held && held->host == mount.host && (mount.device == 0 || held->dev == mount.device)) {
      return held;
    }
  }
  // A handle on a volume that is no longer the mount's is let go; the new one must be on the
  // mount's own device, else the volume is gone and the folder is a bare mount point.
  if (it != roots_.end()) roots_.erase(it);
  HostFd fd(
      ::open(mount.host.empty() ? "/" : mount.host.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 ||
      (mount.device != 0 && st.st_dev != mount.device)) {
    return fail(err(win::kNotReady));
  }
  auto handle = std::make_shared<RootHandle>();
  handle->host = mount.host;
  handle->dev = st.st_dev;
  handle->fd = std::move(fd);
  roots_[key] = handle;
  return handle;
}

class MappedMachine::HeldFence final : public Fence {
 public:
  HeldFence(MappedMachine& machine, const FenceEntry* entry) : machine_(machine), entry_(entry) {}
  ~HeldFence() override { machine_.drop_fence(entry_); }

 private:
  MappedMachine& machine_;
  const FenceEntry* entry_;
};

OsResult<std::unique_ptr<Fence>> MappedMachine::fence(std::string_view folder) {
  auto p = find(folder, Intent::kRead);
  if (!p) return fail(p.error());
  if (!p->exists) return fail(err(win::kFileNotFound));
  auto entry = std::make_shared<FenceEntry>();
  entry->fd = HostFd(p->open(O_PATH | O_DIRECTORY));
  if (entry->fd.get() < 0) {
    return fail(errno == ENOTDIR ? err(win::kDirectory) : p->open_error(errno));
  }
  entry->root = to_lower(path_root(folder));
  for (auto part : normal_components(folder)) entry->parts.push_back(fold_case(part));
  entry->volume = p->root;
  entry->rel = p->root_rel();
  const FenceEntry* held = entry.get();
  {
    std::lock_guard lock(fences_mu_);
    fences_.push_back(std::move(entry));
    fence_count_ = fences_.size();
  }
  return std::unique_ptr<Fence>(std::make_unique<HeldFence>(*this, held));
}

void MappedMachine::drop_fence(const FenceEntry* entry) {
  std::lock_guard lock(fences_mu_);
  std::erase_if(fences_, [&](const auto& held) { return held.get() == entry; });
  fence_count_ = fences_.size();
}

std::shared_ptr<const MappedMachine::FenceEntry> MappedMachine::fence_over(
    std::string_view root, const std::vector<std::string_view>& comps) {
  std::string root_key = to_lower(root);
  std::vector<std::string> folded;  // made once, for the first fence on this root
  std::shared_ptr<const FenceEntry> inner;
  std::lock_guard lock(fences_mu_);
  for (const auto& f : fences_) {
    if (f->root != root_key || f->parts.size() >= comps.size()) continue;
    if (inner && inner->parts.size() >= f->parts.size()) continue;
    if (folded.empty()) {
      for (auto c : comps) folded.push_back(fold_case(c));
    }
    if (std::equal(f->parts.begin(), f->parts.end(), folded.begin())) inner = f;
  }
  return inner;
}

OsResult<MappedMachine::Place> MappedMachine::find(std::string_view path, Intent intent) {
  if (!is_windows_path(path)) return fail(err(win::kInvalidName));
  std::string root = path_root(path);
  auto comps = path_components(path);
  std::shared_ptr<const FenceEntry> fence;
  if (fence_count_.load(std::memory_order_acquire) > 0) fence = fence_over(root, comps);
  if (fence) {
    // Below a fence the parts are taken as they are: nothing is made of "." or "..".
    comps.erase(comps.begin(), comps.begin() + static_cast<ptrdiff_t>(fence->parts.size()));
  } else {
    comps = normal_components(path);
  }
  for (auto c : comps) {
    if (!is_valid_windows_name(c) || is_dot_name(c)) return fail(err(win::kInvalidName));
  }
  auto placed = mount_place(root, intent);
  // Fenced work whose volume went away: its drive is not ready, whatever the letter is now.
  if (!placed && fence) return fail(err(win::kNotReady));
  if (!placed) return placed;
  Place& p = *placed;
  if (fence) {
    // The volume was mounted anew: the fenced folder is not on it, and nothing goes elsewhere.
    if (fence->volume != p.root) return fail(err(win::kNotReady));
    p.set_fence(std::move(fence));
  }
  if (comps.empty()) {
    p.exists = ::fstat(p.dir, &p.st) == 0;
    return placed;
  }

  // The folder that holds the entry: as spelled, in one step; else name by name.
  if (comps.size() > 1) {
    std::string rel;
    for (size_t i = 0; i + 1 < comps.size(); ++i) rel = join_host(rel, host_name(comps[i]));
    HostFd fd(p.open_below(rel, O_PATH | O_DIRECTORY));
    if (fd.get() >= 0) {
      p.owned = std::move(fd);
      p.rel = std::move(rel);
    } else if (errno != ENOENT && errno != ENOTDIR && !is_name_refused(errno)) {
      return fail(p.open_error(errno));
    } else {
      for (size_t i = 0; i + 1 < comps.size(); ++i) {
        int dir = p.owned.get() >= 0 ? p.owned.get() : p.dir;
        auto entry = entry_in(dir, comps[i], true, p.mount.network);
        if (!entry) return fail(entry.error());
        if (!*entry) return fail(err(win::kPathNotFound));
        p.exact = p.exact && (*entry)->exact;
        p.rel = join_host(p.rel, (*entry)->name);
        HostFd next(p.open_below(p.rel, O_PATH | O_DIRECTORY));
        if (next.get() < 0) {
          if (errno == ENOENT || errno == ENOTDIR) return fail(err(win::kPathNotFound));
          return fail(p.open_error(errno));
        }
        p.owned = std::move(next);
      }
    }
    p.dir = p.owned.get();
  }

  if (auto found = find_entry(p, comps.back(), intent); !found) return fail(found.error());
  return placed;
}

OsResult<MappedMachine::Place> MappedMachine::mount_place(std::string_view root, Intent intent) {
  auto mount = mount_for(root);
  if (!mount || !mount->present) {
    release_root(root);
    return fail(mount ? err(win::kNotReady) : mount.error());
  }
  if (intent != Intent::kRead && mount->read_only) return fail(err(win::kAccessDenied));
  auto handle = root_handle(root, *mount);
  if (!handle) return fail(handle.error());
  Place p;
  p.mount = std::move(*mount);
  p.root = std::move(*handle);
  p.base = p.dir = p.root->fd.get();
  p.how = p.mount.contained ? Beneath::kLinksInside : Beneath::kAnywhere;
  return p;
}

OsResult<void> MappedMachine::find_entry(Place& p, std::string_view name, Intent intent) {
  // Never joined: such a name is the folder itself or its parent on the host.
  if (is_dot_name(name)) return fail(err(win::kInvalidName));
  p.wanted = std::string(name);
  bool any_case = !(intent == Intent::kCreate && p.mount.case_sensitive);
  auto entry = entry_in(p.dir, p.wanted, any_case, p.mount.network, p.dir_id());
  if (!entry) return fail(entry.error());
  if (*entry) {
    p.name = std::move((*entry)->name);
    p.st = (*entry)->st;
    p.exists = true;
    p.exact = p.exact && (*entry)->exact;
  } else {
    p.name = host_name(p.wanted);
  }
  p.rel = join_host(p.rel, p.name);
  return {};
}

OsResult<std::optional<MappedMachine::Entry>> MappedMachine::entry_in(int dir,
                                                                      std::string_view name,
                                                                      bool any_case, bool network,
                                                                      const FolderId* known) {
  // The host name first, then the mapped form as stored where the host could not hold it.
  std::string host = host_name(name);
  std::string tries[] = {host, std::string(name)};
  int hard = 0;
  for (size_t i = 0; i < (host == name ? 1u : 2u); ++i) {
    Entry e;
    if (::fstatat(dir, tries[i].c_str(), &e.st, AT_SYMLINK_NOFOLLOW) == 0) {
      e.name = std::move(tries[i]);
      return std::optional<Entry>(std::move(e));
    }
    if (!is_name_refused(errno) && errno != ENAMETOOLONG) hard = errno;
  }
  if (any_case) {
    auto found = name_in(dir, name, known);
    Entry e;
    if (found && !found->empty() &&
        ::fstatat(dir, found->c_str(), &e.st, AT_SYMLINK_NOFOLLOW) == 0) {
      e.name = std::move(*found);
      e.exact = false;
      return std::optional<Entry>(std::move(e));
    }
  }
  if (hard) return fail(errno_error(hard, network));
  return std::optional<Entry>();
}

std::optional<std::string> MappedMachine::name_in(int dir, std::string_view name,
                                                  const FolderId* known) {
  std::string want = to_lower(name);
  if (known) {
    std::shared_ptr<FreshNames> fresh;
    {
      std::lock_guard lock(names_mu_);
      fresh = fresh_names(*known);
    }
    if (fresh) return lowest_fresh_name(*fresh, want);
  }
  struct stat st;
  if (::fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  FolderId id{st.st_dev, st.st_ino};
  std::lock_guard lock(names_mu_);
  auto it = names_.find(id);
  if (it == names_.end() || (!it->second.fresh && !same_time(it->second.changed, st.st_mtim))) {
    if (names_.size() >= kNameCacheFolders) std::erase_if(names_, is_not_fresh);
    FolderNames listed;
    listed.changed = st.st_mtim;
    int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!d) {
      if (fd >= 0) ::close(fd);
      return std::nullopt;
    }
    while (dirent* ent = ::readdir(d)) {
      std::string_view n = ent->d_name;
      if (n == "." || n == "..") continue;
      listed.by_lower.emplace(to_lower(windows_name(n)), std::string(n));
    }
    ::closedir(d);
    it = names_.insert_or_assign(id, std::move(listed)).first;
  }
  if (it->second.fresh) return lowest_fresh_name(*it->second.fresh, want);
  return lowest_name(it->second.by_lower, want);
}

bool MappedMachine::is_stored_name(int dir, const std::string& name) {
  if (!name_in(dir, windows_name(name))) return true;  // unreadable: take it as it is
  struct stat st;
  if (::fstat(dir, &st) != 0) return true;
  std::lock_guard lock(names_mu_);
  auto it = names_.find(FolderId{st.st_dev, st.st_ino});
  if (it == names_.end()) return true;
  auto stored_in = [&](const NamesByLower& names) {
    auto [first, last] = names.equal_range(to_lower(windows_name(name)));
    return std::any_of(first, last, [&](const auto& m) { return m.second == name; });
  };
  if (!it->second.fresh) return stored_in(it->second.by_lower);
  std::lock_guard fresh_lock(it->second.fresh->mu);
  return stored_in(it->second.fresh->by_lower);
}

void MappedMachine::note_names(int dir, const std::string& gone, const std::string& added,
                               const FolderId* known) {
  if (known) {
    std::shared_ptr<FreshNames> fresh;
    {
      std::lock_guard lock(names_mu_);
      fresh = fresh_names(*known);
    }
    if (fresh) {
      std::lock_guard lock(fresh->mu);
      return change_names(fresh->by_lower, gone, added);
    }
  }
  struct stat st;
  if (::fstat(dir, &st) != 0) return;
  std::lock_guard lock(names_mu_);
  auto it = names_.find(FolderId{st.st_dev, st.st_ino});
  if (it == names_.end()) return;
  if (it->second.fresh) {
    std::lock_guard fresh_lock(it->second.fresh->mu);
    return change_names(it->second.fresh->by_lower, gone, added);
  }
  change_names(it->second.by_lower, gone, added);
  it->second.changed = st.st_mtim;
}

std::shared_ptr<MappedMachine::FreshNames> MappedMachine::fresh_names(const FolderId& id) {
  auto it = names_.find(id);
  return it != names_.end() ? it->second.fresh : nullptr;
}

void MappedMachine::forget_names() {
  std::lock_guard lock(names_mu_);
  std::erase_if(names_, is_not_fresh);
}

void MappedMachine::forget_names(int dir) {
  struct stat st;
  if (::fstat(dir, &st) != 0) return forget_names();
  std::lock_guard lock(names_mu_);
  auto it = names_.find(FolderId{st.st_dev, st.st_ino});
  if (it == names_.end()) return;
  if (it->second.fresh) {
    // Its Folder holds the names too: they no longer tell what the folder holds.
    std::lock_guard fresh_lock(it->second.fresh->mu);
    it->second.fresh->valid = false;
  }
  names_.erase(it);
}

std::shared_ptr<MappedMachine::FreshNames> MappedMachine::begin_fresh(const FolderId& id) {
  std::lock_guard lock(names_mu_);
  FolderNames folder;
  folder.fresh = std::make_shared<FreshNames>();
  names_.insert_or_assign(id, folder);
  return folder.fresh;
}

void MappedMachine::end_fresh(const FolderId& id) {
  std::lock_guard lock(names_mu_);
  auto it = names_.find(id);
  if (it != names_.end() && it->second.fresh) names_.erase(it);
}

int MappedMachine::rename_noreplace(RootHandle& root, int from_dir, const std::string& from,
                                    int to_dir, const std::string& to) {
  if (!root.noreplace_refused.load()) {
    if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL) return -1;
  }
  struct stat st;
  if (::fstatat(from_dir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) {
    // A second name, then the first one goes: the kernel refuses a name that is taken.
    if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) == 0) {
      root.noreplace_refused = true;
      if (::unlinkat(from_dir, from.c_str(), 0) == 0) return 0;
      int e = errno;
      ::unlinkat(to_dir, to.c_str(), 0);
      errno = e;
      return -1;
    }
    if (!hard_links_unsupported(errno)) return -1;
  }
  // No hard links here (exFAT), or a folder: a look at the target and the rename, with no
  // other rename of this machine in between.
  std::lock_guard lock(noreplace_mu_);
  if (::fstatat(to_dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) return -1;
  root.noreplace_refused = true;
  return 0;
}

OsResult<std::vector<FileInfo>> MappedMachine::list_dir(std::string_view path,
                                                        bool stored_attributes) {
  if (auto f = check_fault(path, "list"); !f) return fail(f.error());
  auto p = find(path, Intent::kRead);
  if (!p) return fail(p.error());
  if (!p->exists) return fail(err(win::kFileNotFound));
  HostFd fd(p->open(O_RDONLY | O_DIRECTORY));
  if (fd.get() < 0) {
    if (errno == ENOTDIR) return fail(err(win::kDirectory));
    return fail(p->open_error(errno));
  }
  struct stat dir_st;
  if (::fstat(fd.get(), &dir_st) != 0) return fail(p->error(errno));
  DIR* dir = ::fdopendir(fd.get());
  if (!dir) return fail(p->error(errno));
  fd.release();
  std::vector<FileInfo> out;
  int dir_fd = ::dirfd(dir);
  std::string dir_host;  // read only where another volume may start
  while (dirent* ent = ::readdir(dir)) {
    std::string n = ent->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    // Looked up from the open folder: no walk of the whole path per entry.
    if (::fstatat(dir_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
    uint32_t stored = stored_attributes ? stored_bits_at(dir_fd, n) : 0;
    FileInfo info = describe(st, stored, S_ISLNK(st.st_mode) && leads_to_folder(dir_fd, n));
    if (S_ISDIR(st.st_mode) && st.st_dev != dir_st.st_dev) {
      if (dir_host.empty()) dir_host = real_path(dir_fd);
      if (is_other_volume(child_host(dir_host, n))) mark_mount_point(info);
    }
    info.name = windows_name(n);
    out.push_back(std::move(info));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(),
            [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  return out;
}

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
    info = describe(st, stored, false);
  } else {
    info = describe(p->st, stored, S_ISLNK(p->st.st_mode) && leads_to_folder(p->dir, p->name));
    struct stat parent;
    if (!follow_links && !p->is_root() && S_ISDIR(p->st.st_mode) && ::fstat(p->dir, &parent) == 0 &&
        parent.st_dev != p->st.st_dev) {
      if (is_other_volume(child_host(real_path(p->dir), p->name))) mark_mount_point(info);
    }
  }
  info.name = p->stored_name();
  if (!p->is_root() && !p->mount.case_sensitive && !is_stored_name(p->dir, p->name)) {
    // The file system found it under the name asked for; it is stored in another case.
    if (auto stored = name_in(p->dir, info.name); stored && !stored->empty()) {
      info.name = windows_name(*stored);
    }
  }
  return info;
}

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
  return std::unique_ptr<File>(std::make_unique<FdFile>(fd.release(), p.mount.network,
                                                        fault(path, "read"), std::nullopt,
                                                        file_time_from_timespec(st.st_mtim)));
}

OsResult<std::unique_ptr<File>> MappedMachine::create_file(std::string_view path) {
  if (auto f = check_fault(path, "create"); !f) return fail(f.error());
  auto p = find(path, Intent::kCreate);
  if (!p) return fail(p.error());
  return create_file_at(*p, path);
}

OsResult<std::unique_ptr<File>> MappedMachine::create_new_file(std::string_view path) {
  if (auto f = check_fault(path, "create"); !f) return fail(f.error());
  auto p = find(path, Intent::kCreate);
  if (!p) return fail(p.error());
  return create_file_at(*p, path, true);
}

OsResult<std::unique_ptr<File>> MappedMachine::create_file_at(Place& p, std::string_view path,
                                                              bool only_new) {
  if (p.is_root()) return fail(err(win::kAccessDenied));
  if (only_new && p.exists) return fail(err(win::kFileExists));
  int fd;
  if (p.exists) {
    struct stat st = p.st;
    bool link = S_ISLNK(st.st_mode);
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
    fd = make_entry(p.mount.windows_names_only, p.name, p.wanted, [&](const std::string& n) {
      return ::openat(p.dir, n.c_str(), O_WRONLY | O_CREAT | excl | O_NOFOLLOW | O_CLOEXEC, 0666);
    });
    if (fd < 0) return fail(only_new && errno == EEXIST ? err(win::kFileExists) : p.error(errno));
    note_names(p.dir, {}, p.name, p.dir_id());
  }
  return wrap_created(
      std::make_unique<FdFile>(fd, p.mount.network, std::nullopt, fault(path, "write")));
}

bool MappedMachine::same_entry(const Place& a, const Place& b) {
  if (host_parent_of(a.root_rel()) != host_parent_of(b.root_rel())) return false;
  if (a.st.st_dev == b.st.st_dev && a.st.st_ino == b.st.st_ino) return true;
  // A FUSE file system may number one file differently under each spelling; where the file
  // system itself ignores case, a name it found that is not stored is the stored one.
  return to_lower(windows_name(a.name)) == to_lower(windows_name(b.name)) &&
         !is_stored_name(b.dir, b.name);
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

OsResult<void> MappedMachine::rename_at(Place& src, Place& dst, bool replace) {
  if (!src.exists) return fail(err(win::kFileNotFound));
  if (src.is_root() || dst.is_root()) return fail(err(win::kAccessDenied));
  const struct stat& sst = src.st;
  const struct stat& dst_st = dst.st;
  int rc;
  if (dst.exists && same_entry(src, dst)) {
    // The same entry under another spelling: it takes the new one.
    dst.name = host_name(dst.wanted);
    if (dst.name == src.name) return {};
    rc = make_entry(dst.mount.windows_names_only, dst.name, dst.wanted, [&](const std::string& n) {
      return ::renameat(src.dir, src.name.c_str(), dst.dir, n.c_str());
    });
  } else if (dst.exists) {
    if (S_ISDIR(dst_st.st_mode) || S_ISDIR(sst.st_mode)) return fail(err(win::kAccessDenied));
    if (!replace) return fail(err(win::kAlreadyExists));
    if (is_read_only_file(dst_st)) return fail(err(win::kAccessDenied));
    rc = ::renameat(src.dir, src.name.c_str(), dst.dir, dst.name.c_str());
    // A file system that ignores case may keep either spelling: the folder is read again
    // (a fresh folder too).
    if (rc == 0) forget_names(dst.dir);
  } else {
    rc = make_entry(dst.mount.windows_names_only, dst.name, dst.wanted, [&](const std::string& n) {
      if (replace) return ::renameat(src.dir, src.name.c_str(), dst.dir, n.c_str());
      return rename_noreplace(*src.root, src.dir, src.name, dst.dir, n);
    });
  }
  if (rc != 0) return fail(dst.error(errno));
  if (src.dir == dst.dir) {
    note_names(dst.dir, src.name, dst.name, dst.dir_id());
  } else {
    note_names(src.dir, src.name, {});
    note_names(dst.dir, {}, dst.name);
  }
  return {};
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
  note_names(p.dir, p.name, {}, p.dir_id());
  return {};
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
    if (rc == 0) forget_names();  // its own names, should its inode come back
  }
  if (rc != 0) return fail(p->error(errno));
  note_names(p->dir, p->name, {});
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
    note_names(p->dir, p->name, {});
    return {};
  }
  forget_names();  // folders inside the tree go with it
  int e = remove_tree_at(p->dir, p->name.c_str());
  if (e) return fail(e == EEXIST ? err(win::kDirNotEmpty) : p->error(e));
  note_names(p->dir, p->name, {});
  return {};
}

OsResult<void> MappedMachine::create_dir(std::string_view path) {
  if (auto f = check_fault(path, "create_dir"); !f) return f;
  auto p = find(path, Intent::kCreate);
  if (!p) return fail(p.error());
  return create_dir_at(*p);
}

OsResult<void> MappedMachine::create_dir_at(Place& p) {
  if (p.exists || p.is_root()) return fail(err(win::kAlreadyExists));
  int rc = make_entry(p.mount.windows_names_only, p.name, p.wanted,
                      [&](const std::string& n) { return ::mkdirat(p.dir, n.c_str(), 0777); });
  if (rc != 0) return fail(p.error(errno));
  note_names(p.dir, {}, p.name);
  return {};
}

OsResult<void> MappedMachine::create_dirs(std::string_view path) {
  auto p = find(path, Intent::kRead);
  auto made = make_folder(p, path);
  if (!made) return fail(made.error());
  return {};
}

OsResult<bool> MappedMachine::make_folder(OsResult<Place>& found, std::string_view path) {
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
  if (!found || found->exists) return make_dirs(path);
  // Its parent is there: the folder is made in one step, as create_dir makes it.
  if (auto f = check_fault(path, "create_dir"); !f) return fail(f.error());
  if (found->mount.read_only) return fail(err(win::kAccessDenied));
  auto made = create_dir_at(*found);
  if (made) return true;
  if (made.error().code != win::kAlreadyExists) return fail(made.error());
  auto info = metadata(path, true);  // made meanwhile
  if (!info || !info->is_dir()) return fail(made.error());
  return false;
}

OsResult<bool> MappedMachine::make_dirs(std::string_view path) {
  bool made_last = false;
  std::string cur = path_root(path);
  for (auto c : path_components(path)) {
    cur = join_path(cur, c);
    if (c == "..") made_last = false;  // a folder that was there before
    if (c == "." || c == "..") continue;
    auto made = create_dir(cur);
    made_last = bool(made);
    if (made) continue;
    if (made.error().code != win::kAlreadyExists) return fail(made.error());
    auto info = metadata(cur, true);
    if (!info || !info->is_dir()) return fail(made.error());
  }
  return made_last;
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

OsResult<void> MappedMachine::set_last_write(std::string_view path, uint64_t file_time) {
  if (auto f = check_fault(path, "set_time"); !f) return f;
  auto p = find(path, Intent::kChange);
  if (!p) return fail(p.error());
  if (!p->exists) return fail(err(win::kFileNotFound));
  struct timespec times[2];
  both_times(file_time, times);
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

bool MappedMachine::names_differ_by_case(std::string_view path) {
  std::string root = path_root(path);
  if (root.empty()) return false;
  auto mount = mount_for(root);
  return mount && mount->present && mount->case_sensitive;
}

bool MappedMachine::volume_reachable(std::string_view path) {
  refresh_mounts();
  auto p = find(path, Intent::kRead);
  if (!p || !p->exists) return false;
  HostFd fd(p->open(O_PATH));
  struct statvfs vfs;
  return fd.get() >= 0 && ::fstatvfs(fd.get(), &vfs) == 0;
}

OsResult<DiskSpace> MappedMachine::disk_space(std::string_view path) {
  if (auto f = check_fault(path, "space"); !f) return fail(f.error());
  auto p = find(path, Intent::kRead);
  if (!p) return fail(p.error());
  if (!p->exists) return fail(err(win::kFileNotFound));
  HostFd fd(p->open(O_PATH));
  if (fd.get() < 0) return fail(p->open_error(errno));
  struct statvfs vfs;
  if (::fstatvfs(fd.get(), &vfs) != 0) return fail(p->error(errno));
  DiskSpace space;
  space.total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  space.free_to_caller = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  space.total_free = static_cast<uint64_t>(vfs.f_bfree) * vfs.f_frsize;
  if (p->mount.total) {
    space.total = *p->mount.total;
    space.free_to_caller = std::min(space.free_to_caller, space.total);
    space.total_free = std::min(space.total_free, space.total);
  }
  if (p->mount.free) space.free_to_caller = space.total_free = *p->mount.free;
  return space;
}

OsResult<std::string> MappedMachine::host_path(std::string_view path) {
  auto p = find(path, Intent::kRead);
  if (!p) return fail(p.error());
  return p->host();
}

}  // namespace hv::platform
