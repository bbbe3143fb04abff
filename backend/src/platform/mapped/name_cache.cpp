#include "platform/mapped/name_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/mapped/host_names.h"
#include "util/unicode.h"

namespace hv::platform {
namespace {

constexpr size_t kNameCacheFolders = 256;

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

// The key a stored name is found by.
std::string lower_name(const std::string& stored, bool windows_names) {
  return to_lower(listed_name(stored, windows_names));
}

void change_names(NamesByLower& names, bool windows_names, const std::string& gone,
                  const std::string& added) {
  if (!gone.empty()) {
    auto [first, last] = names.equal_range(lower_name(gone, windows_names));
    for (auto m = first; m != last; ++m) {
      if (m->second == gone) {
        names.erase(m);
        break;
      }
    }
  }
  if (!added.empty()) names.emplace(lower_name(added, windows_names), added);
}

// The names open folder `dir` holds, by their lower-cased Windows forms; nothing when it cannot
// be listed whole.
std::optional<NamesByLower> listing(int dir, bool windows_names) {
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!d) {
    if (fd >= 0) ::close(fd);
    return std::nullopt;
  }
  NamesByLower names;
  while (true) {
    errno = 0;
    dirent* ent = ::readdir(d);
    if (!ent) break;
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    names.emplace(lower_name(ent->d_name, windows_names), ent->d_name);
  }
  bool whole = errno == 0;
  ::closedir(d);
  if (!whole) return std::nullopt;
  return names;
}

// Entries of the folder name cache that may go: all but those of fresh folders.
constexpr auto is_not_fresh = [](const auto& folder) { return !folder.second.fresh; };

// The first stored name with this lower-cased Windows form among a fresh folder's names.
std::string lowest_fresh_name(FreshNames& fresh, const std::string& lower) {
  std::lock_guard lock(fresh.mu);
  return lowest_name(fresh.by_lower, lower);
}

}  // namespace

std::optional<std::string> NameCache::name_in(int dir, bool windows_names, std::string_view name,
                                              const FolderId* known) {
  std::string want = to_lower(name);
  if (known) {
    std::shared_ptr<FreshNames> fresh;
    {
      std::lock_guard lock(mu_);
      fresh = fresh_names(*known);
    }
    if (fresh) return lowest_fresh_name(*fresh, want);
  }
  struct stat st;
  if (::fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  FolderId id{st.st_dev, st.st_ino};
  std::shared_ptr<FreshNames> fresh;
  {
    std::lock_guard lock(mu_);
    auto it = folders_.find(id);
    if (it != folders_.end() && it->second.fresh) {
      fresh = it->second.fresh;
    } else if (it != folders_.end() && same_time(it->second.changed, st.st_mtim)) {
      return lowest_name(it->second.by_lower, want);
    }
  }
  if (fresh) return lowest_fresh_name(*fresh, want);
  // Listed with the cache's lock let go: the folder may be on a volume that stopped answering,
  // and lookups on every other volume go through this cache.
  auto names = listing(dir, windows_names);
  if (!names) return std::nullopt;
  std::string found = lowest_name(*names, want);
  std::lock_guard lock(mu_);
  auto it = folders_.find(id);
  // A folder that became fresh meanwhile is known by the names its Folder holds.
  if (it != folders_.end() && it->second.fresh) return lowest_fresh_name(*it->second.fresh, want);
  if (folders_.size() >= kNameCacheFolders) std::erase_if(folders_, is_not_fresh);
  FolderNames listed;
  listed.changed = st.st_mtim;
  listed.by_lower = std::move(*names);
  folders_.insert_or_assign(id, std::move(listed));
  return found;
}

bool NameCache::is_stored_name(int dir, bool windows_names, const std::string& name) {
  // Unreadable: taken as it is.
  if (!name_in(dir, windows_names, listed_name(name, windows_names))) return true;
  struct stat st;
  if (::fstat(dir, &st) != 0) return true;
  std::lock_guard lock(mu_);
  auto it = folders_.find(FolderId{st.st_dev, st.st_ino});
  if (it == folders_.end()) return true;
  auto stored_in = [&](const NamesByLower& names) {
    auto [first, last] = names.equal_range(lower_name(name, windows_names));
    return std::any_of(first, last, [&](const auto& m) { return m.second == name; });
  };
  if (!it->second.fresh) return stored_in(it->second.by_lower);
  std::lock_guard fresh_lock(it->second.fresh->mu);
  return stored_in(it->second.fresh->by_lower);
}

void NameCache::note(int dir, bool windows_names, const std::string& gone, const std::string& added,
                     const FolderId* known) {
  if (known) {
    std::shared_ptr<FreshNames> fresh;
    {
      std::lock_guard lock(mu_);
      fresh = fresh_names(*known);
    }
    if (fresh) {
      std::lock_guard lock(fresh->mu);
      return change_names(fresh->by_lower, windows_names, gone, added);
    }
  }
  struct stat st;
  if (::fstat(dir, &st) != 0) return;
  std::lock_guard lock(mu_);
  auto it = folders_.find(FolderId{st.st_dev, st.st_ino});
  if (it == folders_.end()) return;
  if (it->second.fresh) {
    std::lock_guard fresh_lock(it->second.fresh->mu);
    return change_names(it->second.fresh->by_lower, windows_names, gone, added);
  }
  change_names(it->second.by_lower, windows_names, gone, added);
  it->second.changed = st.st_mtim;
}

std::shared_ptr<FreshNames> NameCache::fresh_names(const FolderId& id) {
  auto it = folders_.find(id);
  return it != folders_.end() ? it->second.fresh : nullptr;
}

void NameCache::forget() {
  std::lock_guard lock(mu_);
  std::erase_if(folders_, is_not_fresh);
}

void NameCache::forget(int dir) {
  struct stat st;
  if (::fstat(dir, &st) != 0) return forget();
  std::lock_guard lock(mu_);
  auto it = folders_.find(FolderId{st.st_dev, st.st_ino});
  if (it == folders_.end()) return;
  if (it->second.fresh) {
    // Its Folder holds the names too: they no longer tell what the folder holds.
    std::lock_guard fresh_lock(it->second.fresh->mu);
    it->second.fresh->valid = false;
  }
  folders_.erase(it);
}

void NameCache::list_fresh(int dir, bool windows_names, FreshNames& fresh) {
  auto names = listing(dir, windows_names);
  std::lock_guard lock(fresh.mu);
  fresh.listed = names.has_value();
  if (!names) return;
  // Added to the names made here, never in their place: a name made while the folder was read
  // may be missing from the listing.
  for (auto& listed : *names) {
    auto [first, last] = fresh.by_lower.equal_range(listed.first);
    if (std::none_of(first, last, [&](const auto& m) { return m.second == listed.second; })) {
      fresh.by_lower.emplace(listed.first, std::move(listed.second));
    }
  }
}

std::shared_ptr<FreshNames> NameCache::begin_fresh(const FolderId& id) {
  std::lock_guard lock(mu_);
  FolderNames folder;
  folder.fresh = std::make_shared<FreshNames>();
  folders_.insert_or_assign(id, folder);
  return folder.fresh;
}

void NameCache::end_fresh(const FolderId& id) {
  std::lock_guard lock(mu_);
  auto it = folders_.find(id);
  if (it != folders_.end() && it->second.fresh) folders_.erase(it);
}

}  // namespace hv::platform
