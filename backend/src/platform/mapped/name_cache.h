// Any-case lookup of names in host folders: the Windows forms (lower-cased) of the names of
// recently searched folders, valid while the folder's change time is the one recorded, so a
// run of new files in one folder reads that folder once. A fresh folder's names are those this
// machine made there (and those its Folder last listed): they stay valid while its Folder is
// open (which keeps the folder, so its number is not handed out again). Every call may come
// from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace hv::platform {

// A folder by its device and inode numbers.
struct FolderId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FolderId&) const = default;
};

// A fresh folder's names, behind a lock of their own: its Folder reaches them without the
// cache's lock, so workers making files in several folders do not wait on one another.
struct FreshNames {
  std::mutex mu;  // guards what follows
  std::unordered_multimap<std::string, std::string> by_lower;
  bool valid = true;  // false once the folder stops being fresh
  // by_lower holds, too, every name the folder's last listing showed: only then may a name
  // absent from it be renamed onto without a look, since others may have made names there.
  bool listed = false;
};

// Every call names the kind of volume the folder is on: `windows_names` where it keeps Windows
// forms (listed_name, host_names.h).
class NameCache {
 public:
  // The stored name in open folder `dir` whose Windows form equals `name` without regard to
  // case; empty when there is none, nothing when the folder cannot be read. `known` is the
  // folder's identity where the caller holds it: a fresh folder's names are then found
  // without a look at the folder itself (here and below).
  std::optional<std::string> name_in(int dir, bool windows_names, std::string_view name,
                                     const FolderId* known = nullptr);
  // True when `name` is stored in open folder `dir` as it is spelled (a file system that
  // ignores case finds an entry under any spelling).
  bool is_stored_name(int dir, bool windows_names, const std::string& name);
  // Keeps the names right after this machine changed folder `dir`: `gone` left it and
  // `added` came (either may be empty).
  void note(int dir, bool windows_names, const std::string& gone, const std::string& added,
            const FolderId* known = nullptr);
  // Every folder's names but those of fresh folders.
  void forget();
  // Folder `dir`'s names, a fresh folder's too; every folder's where `dir` cannot be looked at.
  void forget(int dir);
  // Adds every name open folder `dir` holds now to `fresh`, its fresh names, which then count
  // as listed; where it cannot be listed whole, they count as not listed. Blocks on the folder.
  static void list_fresh(int dir, bool windows_names, FreshNames& fresh);
  // A fresh folder's names start empty and end with its Folder.
  std::shared_ptr<FreshNames> begin_fresh(const FolderId& id);
  void end_fresh(const FolderId& id);

 private:
  struct FolderIdHash {
    size_t operator()(const FolderId& id) const { return std::hash<ino_t>()(id.ino) ^ id.dev; }
  };
  struct FolderNames {
    struct timespec changed {};
    std::unordered_multimap<std::string, std::string> by_lower;  // unless fresh
    std::shared_ptr<FreshNames> fresh;
  };
  // The names of a fresh folder; null for any other. mu_ is held.
  std::shared_ptr<FreshNames> fresh_names(const FolderId& id);

  std::mutex mu_;
  std::unordered_map<FolderId, FolderNames, FolderIdHash> folders_;
};

}  // namespace hv::platform
