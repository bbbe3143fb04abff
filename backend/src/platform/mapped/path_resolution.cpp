#include "platform/mapped/path_resolution.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "platform/mapped/name_refusal.h"
#include "util/unicode.h"
#include "util/win_path.h"

namespace hv::platform {
namespace {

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

}  // namespace

void MappedMachine::release_root(std::string_view root) {
  std::lock_guard lock(roots_mu_);
  auto it = roots_.find(to_lower(root));
  if (it == roots_.end()) return;
  // A caller opening the root meanwhile still finds its slot.
  if (it->second.opening) {
    it->second.held.reset();
  } else {
    roots_.erase(it);
  }
}

OsResult<MappedMachine::OpenRoot> MappedMachine::open_root_folder(const std::string& host) {
  OpenRoot opened;
  opened.fd = HostFd(::open(host.empty() ? "/" : host.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Out of open files, the root cannot be looked at: that says nothing of the volume.
  if (opened.fd.get() < 0 && (errno == EMFILE || errno == ENFILE)) {
    return fail(err(win::kTooManyOpenFiles));
  }
  struct stat st;
  if (opened.fd.get() < 0 || ::fstat(opened.fd.get(), &st) != 0) return fail(err(win::kNotReady));
  opened.dev = st.st_dev;
  return opened;
}

OsResult<struct stat> MappedMachine::look_at(int dir, const Mount& mount) {
  struct stat st;
  if (::fstat(dir, &st) != 0) return fail(errno_error(errno, mount.network));
  return st;
}

OsResult<std::shared_ptr<MappedMachine::RootHandle>> MappedMachine::root_handle(
    std::string_view root, const Mount& mount) {
  std::string key = to_lower(root);
  std::unique_lock lock(roots_mu_);
  root_opened_.wait(lock, [&] { return !roots_[key].opening; });
  RootSlot& slot = roots_[key];
  std::shared_ptr<RootHandle> held = slot.held.lock();
  if (held && held->host == mount.host && (mount.device == 0 || held->dev == mount.device)) {
    return held;
  }
  // A handle on a volume that is no longer the mount's is let go; the new one must be on the
  // mount's own device, else the volume is gone and the folder is a bare mount point.
  slot.held.reset();
  slot.opening = true;
  lock.unlock();
  auto opened = open_root(mount);
  lock.lock();
  slot.opening = false;  // the slot stays while it is opening (release_root)
  root_opened_.notify_all();
  if (!opened) return fail(opened.error());
  if (mount.device != 0 && opened->dev != mount.device) return fail(err(win::kNotReady));
  auto handle = std::make_shared<RootHandle>();
  handle->host = mount.host;
  handle->dev = opened->dev;
  handle->fd = std::move(opened->fd);
  slot.held = handle;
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
    auto looked = look_at(p.dir, p.mount);
    if (!looked && looked.error().code == win::kSemTimeout) return fail(looked.error());
    p.exists = bool(looked);
    if (looked) p.st = *looked;
    return placed;
  }

  // The folder that holds the entry: as spelled, in one step; else name by name.
  if (comps.size() > 1) {
    std::string rel;
    for (size_t i = 0; i + 1 < comps.size(); ++i) {
      rel = join_host(rel, name_to_store(comps[i], p.mount.windows_names_only));
    }
    HostFd fd(p.open_below(rel, O_PATH | O_DIRECTORY));
    if (fd.get() >= 0) {
      p.owned = std::move(fd);
      p.rel = std::move(rel);
    } else if (errno != ENOENT && errno != ENOTDIR && !is_name_refused(errno)) {
      return fail(p.open_error(errno));
    } else {
      for (size_t i = 0; i + 1 < comps.size(); ++i) {
        int dir = p.owned.get() >= 0 ? p.owned.get() : p.dir;
        auto entry = entry_in(dir, comps[i], true, p.mount);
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
  auto entry = entry_in(p.dir, p.wanted, any_case, p.mount, p.dir_id());
  if (!entry) return fail(entry.error());
  if (*entry) {
    p.name = std::move((*entry)->name);
    p.st = (*entry)->st;
    p.exists = true;
    p.exact = p.exact && (*entry)->exact;
  } else {
    p.name = name_to_store(p.wanted, p.mount.windows_names_only);
  }
  p.rel = join_host(p.rel, p.name);
  return {};
}

OsResult<std::optional<MappedMachine::Entry>> MappedMachine::entry_in(
    int dir, std::string_view name, bool any_case, const Mount& mount, const FolderId* known) {
  Entry e;
  e.name = name_to_store(name, mount.windows_names_only);
  if (::fstatat(dir, e.name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) == 0) {
    return std::optional<Entry>(std::move(e));
  }
  int hard = is_name_refused(errno) || errno == ENAMETOOLONG ? 0 : errno;
  if (any_case) {
    auto found = names_.name_in(dir, mount.windows_names_only, name, known);
    if (found && !found->empty() &&
        ::fstatat(dir, found->c_str(), &e.st, AT_SYMLINK_NOFOLLOW) == 0) {
      e.name = std::move(*found);
      e.exact = false;
      return std::optional<Entry>(std::move(e));
    }
  }
  if (hard) return fail(errno_error(hard, mount.network));
  return std::optional<Entry>();
}

}  // namespace hv::platform
