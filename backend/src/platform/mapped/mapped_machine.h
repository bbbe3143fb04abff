// File operations shared by the host and the described machine: each maps a drive root or a
// share root to a host folder, and Windows file semantics are built over POSIX calls here.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/mapped/beneath.h"
#include "platform/mapped/fd_file.h"
#include "platform/machine.h"

namespace hv::platform {

// The host folder behind a root ("C:\" or "\\server\share").
struct Mount {
  std::string host;               // canonical host folder, without a trailing "/"
  bool contained = true;          // links must not lead outside `host`
  bool present = true;            // false: a drive without its medium (every call gives 21)
  bool read_only = false;         // every change gives 5
  std::optional<uint64_t> total;  // sizes a description fixes in place of the host's
  std::optional<uint64_t> free;
  // The volume's device id (st_dev of its root folder); 0 when not checked. A root folder
  // found on another device means the volume is gone: the drive is not present.
  dev_t device = 0;
  // Whether the file system tells names apart by letter case (ext4 does; exFAT, FAT and
  // NTFS as Windows uses it do not). On such a volume a new entry takes its exact name.
  bool case_sensitive = false;
  // The file system refuses names Windows cannot hold (EINVAL), as exFAT does; the mapped
  // form is stored in their place.
  bool windows_names_only = false;
  // A network volume: a far end that went away is a network name gone, not a drive not ready.
  bool network = false;
};

class MappedMachine : public Machine {
 public:
  ~MappedMachine() override;
  // Every call refuses a path that is not absolute Windows path text ("X:\...", "X:" or
  // "\\server\share...") and a name Windows refuses (":", "*", "?", ...) with 123. Host
  // names Windows cannot hold are listed in their mapped form (host_names.h) and found again
  // by it. Calls on a drive go through a handle on its volume's root; a volume that is gone
  // makes the drive not present (21).
  OsResult<std::vector<FileInfo>> list_dir(std::string_view path,
                                           bool stored_attributes = true) override;
  OsResult<FileInfo> metadata(std::string_view path, bool follow_links) override;
  OsResult<std::unique_ptr<File>> open_read(std::string_view path) override;
  OsResult<std::unique_ptr<File>> create_file(std::string_view path) override;
  OsResult<std::unique_ptr<File>> create_new_file(std::string_view path) override;
  OsResult<void> rename(std::string_view from, std::string_view to, bool replace) override;
  OsResult<void> remove_file(std::string_view path) override;
  OsResult<void> remove_dir(std::string_view path) override;
  OsResult<void> remove_tree(std::string_view path) override;
  OsResult<void> create_dir(std::string_view path) override;
  OsResult<void> create_dirs(std::string_view path) override;
  // The Folder holds the folder open beneath its volume's root (one host descriptor, until
  // it is destroyed) and looks each name up in it; its calls answer as the path calls do.
  // A folder whose last part this call made is fresh: while its Folder is open, the names in
  // it are those this machine made there (by any call), so other spellings are looked for
  // among those, never by reading the folder; a replacing rename onto an entry there ends
  // that. Each Folder makes one name at a time (create_file, rename), so two threads cannot
  // both make one name in two spellings.
  OsResult<std::unique_ptr<Folder>> open_folder(std::string_view path, bool make) override;
  // The fence holds the folder open; a path that spells the folder's path and then more
  // parts is looked up in that handle (a Folder opened there keeps to it too), its parts
  // taken as they are: ".", ".." and names that reach the host as those give 123, and the
  // kernel lets no step or link lead out. A fence on a volume that went away makes those
  // paths not ready (21).
  OsResult<std::unique_ptr<Fence>> fence(std::string_view folder) override;
  OsResult<void> flush(std::string_view path) override;
  OsResult<void> set_last_write(std::string_view path, uint64_t file_time) override;
  OsResult<uint32_t> get_attributes(std::string_view path) override;
  OsResult<void> set_attributes(std::string_view path, uint32_t attributes) override;
  bool names_differ_by_case(std::string_view path) override;
  // The table of mounts read anew, then the path found on its volume and the volume asked for
  // its space, which a file system whose driver went away cannot answer.
  bool volume_reachable(std::string_view path) override;
  OsResult<DiskSpace> disk_space(std::string_view path) override;
  OsResult<std::string> host_path(std::string_view path) override;

 protected:
  // The mount behind a root as path_root gives it; a failure code when there is none.
  virtual OsResult<Mount> mount_for(std::string_view root) = 0;
  // Reads the table of mounts anew where the machine keeps one for a while.
  virtual void refresh_mounts() {}
  // An injected failure for an operation on a path; none on a real machine.
  virtual std::optional<uint32_t> fault(std::string_view /*path*/, std::string_view /*op*/) {
    return std::nullopt;
  }
  // True when host folder `host` is where another volume is mounted: it is then listed as a
  // mount-point reparse point that walks pass over. Asked only where the device changes.
  virtual bool is_other_volume(const std::string& /*host*/) { return false; }
  // Every file create_file makes (by path or through a Folder) passes through here.
  virtual std::unique_ptr<File> wrap_created(std::unique_ptr<File> file) { return file; }
  // Lets go of the handle on a root's volume (before it is unmounted); the next call on the
  // root opens a new one.
  void release_root(std::string_view root);

 private:
  class HeldFolder;  // the Folder of open_folder (mapped_folder.cpp)
  class HeldFence;   // the Fence of fence

  // An open handle on a volume's root folder, checked by the volume's device id.
  struct RootHandle {
    std::string host;
    dev_t dev = 0;
    HostFd fd;
    // RENAME_NOREPLACE was refused on this volume (FUSE file systems): rename_noreplace goes
    // straight to its other way.
    std::atomic<bool> noreplace_refused{false};
    // The volume makes no unnamed files (O_TMPFILE): new files are made as partial files.
    std::atomic<bool> unnamed_refused{false};
  };
  enum class Intent {
    kRead,
    kChange,  // refused on a read-only mount
    kCreate,  // a change that may make the entry: on a case-sensitive volume the final name
              // is taken exactly as given
  };
  // A folder by its device and inode numbers.
  struct FolderId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FolderId&) const = default;
  };
  // A folder fenced in: a path below it is resolved from `fd`.
  struct FenceEntry {
    std::string root;                // the root's text, lower-cased
    std::vector<std::string> parts;  // the folder's parts after the root, case-folded
    std::shared_ptr<RootHandle> volume;
    HostFd fd;        // the folder itself
    std::string rel;  // its host path below the root
  };
  // Where a path leads on its volume.
  struct Place {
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
    std::string root_rel() const;
    std::string host() const;
    std::string stored_name() const;
    // Opens the entry itself; a link is followed, staying on the drive (not at all below a
    // fence).
    int open(int flags, mode_t mode = 0) const;
    // Opens host path `below` under `base`, as `how` allows.
    int open_below(const std::string& below, int flags, mode_t mode = 0) const;
    OsError open_error(int e) const;
    OsError error(int e) const;
    // Makes `base` the fence's folder.
    void set_fence(std::shared_ptr<const FenceEntry> entry);
  };

  // Where `path` leads: its folder held open beneath the volume's root, and the entry's host
  // name there. A missing last component is no failure; a missing folder on the way is 3.
  OsResult<Place> find(std::string_view path, Intent intent);
  // The first steps of find: the volume behind `root` and its handle, with the refusals of a
  // volume that is not there (21) or is read-only (5 for a change).
  OsResult<Place> mount_place(std::string_view root, Intent intent);
  // The last step of find: entry `name` of the folder `p.dir` (at `p.rel`).
  OsResult<void> find_entry(Place& p, std::string_view name, Intent intent);
  // What the path calls of the same names do once their path is found; `path` names the
  // entry for the faults injected on its reads and writes.
  OsResult<std::unique_ptr<File>> open_read_at(const Place& p, std::string_view path);
  // With `only_new`, a name that is there (in any spelling) gives 80 and is left untouched.
  OsResult<std::unique_ptr<File>> create_file_at(Place& p, std::string_view path,
                                                 bool only_new = false);
  OsResult<void> rename_at(Place& src, Place& dst, bool replace);
  OsResult<void> remove_file_at(Place& p);
  OsResult<void> create_dir_at(Place& p);
  // What create_dirs does once `found` is find(path, kRead): true when this call made the
  // folder (not only its parents). `found` may be changed.
  OsResult<bool> make_folder(OsResult<Place>& found, std::string_view path);
  // The missing folders of `path` made one by one from the root: true when the last one was
  // made here.
  OsResult<bool> make_dirs(std::string_view path);
  OsResult<std::shared_ptr<RootHandle>> root_handle(std::string_view root, const Mount& mount);
  // The innermost fence whose folder the raw parts `comps` of a path on `root` name before
  // more parts; null when there is none.
  std::shared_ptr<const FenceEntry> fence_over(std::string_view root,
                                               const std::vector<std::string_view>& comps);
  void drop_fence(const FenceEntry* entry);
  OsResult<void> check_fault(std::string_view path, std::string_view op);
  // The entry of open folder `dir` that the Windows name `name` stands for: its host name
  // (exactly, or the mapped form as stored, or without regard to case) and lstat. Nothing
  // when there is none; a failure when the folder cannot be read.
  struct Entry {
    std::string name;
    struct stat st {};
    bool exact = true;
  };
  // `known` is the folder's identity where the caller holds it: a fresh folder's names are
  // then found without a look at the folder itself (here and below).
  // `network` tells how a failure reads (see windows_code_for_errno).
  OsResult<std::optional<Entry>> entry_in(int dir, std::string_view name, bool any_case,
                                          bool network, const FolderId* known = nullptr);
  // The stored name in open folder `dir` whose Windows form equals `name` without regard to
  // case; empty when there is none, nothing when the folder cannot be read.
  std::optional<std::string> name_in(int dir, std::string_view name,
                                     const FolderId* known = nullptr);
  // True when `name` is stored in open folder `dir` as it is spelled (a file system that
  // ignores case finds an entry under any spelling).
  bool is_stored_name(int dir, const std::string& name);
  // True when two places name one entry of one folder.
  bool same_entry(const Place& a, const Place& b);
  // Keeps the folder name cache right after this machine changed folder `dir`: `gone` left
  // it and `added` came (either may be empty).
  void note_names(int dir, const std::string& gone, const std::string& added,
                  const FolderId* known = nullptr);
  void forget_names();
  void forget_names(int dir);
  // Renames without replacing, on file systems that refuse RENAME_NOREPLACE too: a hard link
  // and an unlink, or else a look at the target and a rename under this machine's lock.
  int rename_noreplace(RootHandle& root, int from_dir, const std::string& from, int to_dir,
                       const std::string& to);

  // Windows forms (lower-cased) of the names of recently searched folders, valid while the
  // folder's change time is the one recorded, so a run of new files in one folder reads that
  // folder once. A fresh folder's names are all this machine made there: they stay valid
  // while its Folder is open (which keeps the folder, so its number is not handed out again).
  struct FolderIdHash {
    size_t operator()(const FolderId& id) const { return std::hash<ino_t>()(id.ino) ^ id.dev; }
  };
  // A fresh folder's names, behind a lock of their own: its Folder reaches them without
  // names_mu_, so workers making files in several folders do not wait on one another.
  struct FreshNames {
    std::mutex mu;  // guards what follows
    std::unordered_multimap<std::string, std::string> by_lower;
    bool valid = true;  // false once the folder stops being fresh
  };
  struct FolderNames {
    struct timespec changed {};
    std::unordered_multimap<std::string, std::string> by_lower;  // unless fresh
    std::shared_ptr<FreshNames> fresh;
  };
  // A fresh folder's names start empty and end with its Folder.
  std::shared_ptr<FreshNames> begin_fresh(const FolderId& id);
  void end_fresh(const FolderId& id);
  // The names of a fresh folder; null for any other. names_mu_ is held.
  std::shared_ptr<FreshNames> fresh_names(const FolderId& id);
  std::mutex names_mu_;
  std::unordered_map<FolderId, FolderNames, FolderIdHash> names_;

  std::mutex fences_mu_;
  std::vector<std::shared_ptr<const FenceEntry>> fences_;
  std::atomic<size_t> fence_count_{0};  // read without the lock: most calls meet no fence

  std::mutex roots_mu_;
  // By root, lower-cased. Only work that runs holds a handle (a call, a Folder, a Fence), so a
  // volume that is only listed is never kept busy and the desktop can unmount it.
  std::map<std::string, std::weak_ptr<RootHandle>> roots_;
  std::mutex noreplace_mu_;  // the look-then-rename of rename_noreplace
};

}  // namespace hv::platform
