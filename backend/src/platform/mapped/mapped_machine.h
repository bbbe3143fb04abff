// File operations shared by the host and the described machine: each maps a drive root or a
// share root to a host folder, and Windows file semantics are built over POSIX calls here
// (the resolver in path_resolution, any-case names in name_cache, the calls in
// file_operations, folder_operations, entry_facts and mapped_folder).
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/mapped/fd_file.h"
#include "platform/mapped/name_cache.h"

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
  // A drive made for Windows (FAT, exFAT, NTFS, SMB): it keeps the Windows forms of names, which
  // Windows can open, rather than Linux names (listed_name, host_names.h).
  bool windows_names_only = false;
  // A network volume: a far end that went away is a network name gone, not a drive not ready.
  bool network = false;
  // The volume writes a file out when it is closed, and gives it the time of that (network and
  // FUSE volumes): a file's time is set by its name once it is closed.
  bool writes_at_close = false;
  // The volume keeps times from 1980 to 2107 only (FAT, exFAT): a time outside is set as the
  // nearest it keeps (within_fat_times), where its driver would store another.
  bool fat_times = false;
  // The volume keeps each file's permission bits. Where it does not (FAT, exFAT, NTFS, SMB), the
  // bits it shows are made up: they are never given to a copy, nor a copy's bits to it.
  bool keeps_modes = true;
  // The system's own volume, where other programs write too: it is never flushed whole, only
  // what the program wrote there, file by file.
  bool shared = false;
  // The file system journals its changes in order (ext4, xfs): see flush_copy_through.
  bool journals_in_order = false;
};

class MappedMachine : public Machine {
 public:
  ~MappedMachine() override;
  // Every call refuses a path that is not absolute Windows path text ("X:\...", "X:" or
  // "\\server\share...") and a name Windows refuses (":", "*", "?", ...) with 123. Host
  // names are listed in their Windows forms (host_names.h) and found again by them. Calls on a
  // drive go through a handle on its volume's root; a volume that is gone makes the drive not
  // present (21).
  OsResult<std::vector<FileInfo>> list_dir(std::string_view path,
                                           bool stored_attributes = true) override;
  // Opens each folder below `path` from its parent's handle, looked at again once open: a
  // folder that became another volume's, or a link, since it was listed is passed over. A
  // thread of the walk's own reads the folders and calls `enter`, ahead of `visit`.
  OsResult<void> walk(std::string_view path, const WalkEnter& enter, const WalkVisit& visit,
                      const WalkTrouble& trouble) override;
  OsResult<FileInfo> metadata(std::string_view path, bool follow_links) override;
  OsResult<std::unique_ptr<File>> open_read(std::string_view path) override;
  OsResult<std::unique_ptr<File>> create_file(std::string_view path) override;
  OsResult<std::unique_ptr<File>> create_new_file(std::string_view path) override;
  OsResult<std::unique_ptr<File>> create_new_file(std::string_view path,
                                                  uint32_t permissions) override;
  OsResult<void> rename(std::string_view from, std::string_view to, bool replace) override;
  OsResult<void> remove_file(std::string_view path) override;
  OsResult<void> remove_dir(std::string_view path) override;
  OsResult<void> remove_tree(std::string_view path) override;
  // A folder made with permission bits is given exactly those once made (the process's mask
  // takes some away), through a handle on it that follows no link.
  OsResult<void> create_dir(std::string_view path,
                            std::optional<uint32_t> permissions = std::nullopt) override;
  OsResult<void> create_dirs(std::string_view path, const FolderModes& modes = {}) override;
  // The Folder holds the folder open beneath its volume's root (one host descriptor, until
  // it is destroyed) and looks each name up in it; its calls answer as the path calls do.
  // A folder whose last part this call made is fresh: while its Folder is open, the names in
  // it are taken to be those this machine made there (by any call), so a new file's other
  // spellings are looked for among those, never by reading the folder; a replacing rename
  // onto an entry there ends that. Another program may make names there too, so a rename onto
  // a name looks for it, unless read_names listed the folder since and did not show it. Each
  // Folder makes one name at a time (create_file, rename), so two threads cannot both make one
  // name in two spellings.
  OsResult<std::unique_ptr<Folder>> open_folder(std::string_view path, bool make,
                                                const FolderModes& modes = {}) override;
  // The fence holds the folder open; a path that spells the folder's path and then more
  // parts is looked up in that handle (a Folder opened there keeps to it too), its parts
  // taken as they are: ".", ".." and names that reach the host as those give 123, and the
  // kernel lets no step or link lead out. A fence on a volume that went away makes those
  // paths not ready (21).
  OsResult<std::unique_ptr<Fence>> fence(std::string_view folder) override;
  // An flock on the host file, so two programs on one machine (the described machine's
  // folders are host folders too) wait for each other; a link or anything else that is not a
  // file of bytes at the name gives 5. Every call opens the file anew, so two FileLocks of
  // one process exclude each other as well.
  OsResult<std::unique_ptr<FileLock>> lock_file(std::string_view path) override;
  // An open file description's lock (F_OFD_GETLK), so the kernel answers for every process of
  // this machine, whatever PID namespace it runs in.
  OsResult<HeldLock> lock_held(std::string_view path) override;
  OsResult<void> rename_new(std::string_view from, std::string_view to) override;
  OsResult<void> link_new(std::string_view from, std::string_view to) override;
  OsResult<void> flush(std::string_view path) override;
  // Fault op "flush" on the volume's root fails it. On a shared volume (Mount::shared) only
  // `path` is flushed.
  OsResult<void> flush_volume(std::string_view path) override;
  bool volume_shared(std::string_view path) override;
  bool write_out_suffices(std::string_view path) override;
  // How many times a whole volume was flushed (syncfs), for tests.
  uint64_t volume_flushes() const { return volume_flushes_.load(); }
  // Flushes the open file or folder `fd` of a volume on `mount`: the whole volume
  // (sync_volume_of), or on a shared volume only `fd` (with its bytes' size for a file). 0, or
  // the errno of the first failure.
  int flush_through(int fd, const Mount& mount);
  // Makes the copy open as `fd`, on a volume on `mount`, durable ahead of the name it is given
  // next: its bytes and size flushed alone (fdatasync), or on a shared volume that journals in
  // order, its write-out awaited (await_write_out_of). Blocks on the disk; any thread. 0, or
  // the errno of the failure.
  int flush_copy_through(int fd, const Mount& mount);
  // How many copies were flushed alone, and how many had their write-out awaited, for tests.
  uint64_t file_flushes() const { return file_flushes_.load(); }
  uint64_t write_out_waits() const { return write_out_waits_.load(); }
  OsResult<void> set_last_write(std::string_view path, uint64_t file_time) override;
  // Fault op "permissions" on the path fails it.
  OsResult<void> set_permissions(std::string_view path, uint32_t bits) override;
  OsResult<uint32_t> get_attributes(std::string_view path) override;
  OsResult<void> set_attributes(std::string_view path, uint32_t attributes) override;
  bool names_differ_by_case(std::string_view path) override;
  // The table of mounts read anew, then the path found on its volume and the volume asked for
  // its space, which a file system whose driver went away cannot answer.
  bool volume_reachable(std::string_view path) override;
  OsResult<DiskSpace> disk_space(std::string_view path) override;
  OsResult<std::string> host_path(std::string_view path) override;
  // The processes of this host and who it is, where the programs of both machines run.
  uint32_t process_id() override;
  bool process_running(uint32_t pid) override;
  // Field 22 of /proc/<pid>/stat.
  std::optional<uint64_t> process_start(uint32_t pid) override;
  // /etc/machine-id and /proc/sys/kernel/random/boot_id.
  std::string machine_id() override;
  std::string boot_id() override;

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

  // A volume's root folder opened as a handle, and the device it is on.
  struct OpenRoot {
    HostFd fd;
    dev_t dev = 0;
  };
  // Opens the root folder of `mount`; 4 when out of open files, 21 when it cannot be opened.
  // Blocks while the volume does not answer; a machine whose volumes may hang bounds it.
  virtual OsResult<OpenRoot> open_root(const Mount& mount) { return open_root_folder(mount.host); }
  // What open_root does, at host folder `host` ("" for the whole host tree). Refers to no
  // machine, so a thread left behind on a volume may run it.
  static OsResult<OpenRoot> open_root_folder(const std::string& host);
  // The stat of the open folder `dir` on `mount` (a root, or a fence's folder, looked at
  // itself); any failure but 121 as the errno's code. Blocks while the volume does not answer;
  // a machine whose volumes may hang bounds it and gives 121 past its limit.
  virtual OsResult<struct stat> look_at(int dir, const Mount& mount);

 private:
  class HeldFolder;  // the Folder of open_folder (mapped_folder.cpp)
  class TreeReader;  // the reading side of walk (tree_walk.cpp)
  class HeldFence;   // the Fence of fence (path_resolution.cpp)
  // What the resolver gives and holds (path_resolution.h).
  enum class Intent;
  struct RootHandle;
  struct FenceEntry;
  struct Place;
  struct Entry;

  // Opens the folder `path` for reading its names, with the listing's faults and refusals;
  // `st` gets its stat (its device is what callers rely on) and `mount` its volume's mount. The
  // descriptor is the caller's to close (folder_operations.cpp).
  OsResult<int> open_to_list(std::string_view path, struct stat& st, Mount& mount);

  // The resolver (path_resolution.cpp).
  // Where `path` leads: its folder held open beneath the volume's root, and the entry's host
  // name there. A missing last component is no failure; a missing folder on the way is 3.
  OsResult<Place> find(std::string_view path, Intent intent);
  // The first steps of find: the volume behind `root` and its handle, with the refusals of a
  // volume that is not there (21) or is read-only (5 for a change).
  OsResult<Place> mount_place(std::string_view root, Intent intent);
  // The last step of find: entry `name` of the folder `p.dir` (at `p.rel`).
  OsResult<void> find_entry(Place& p, std::string_view name, Intent intent);
  // The entry of open folder `dir` on `mount` that the Windows name `name` stands for: its
  // host name (the name the volume stores it under, or one whose Windows form differs only in
  // case) and lstat. Nothing when there is none; a failure when the folder cannot be read.
  // `known` is the folder's identity where the caller holds it (see NameCache::name_in).
  OsResult<std::optional<Entry>> entry_in(int dir, std::string_view name, bool any_case,
                                          const Mount& mount, const FolderId* known = nullptr);
  // The handle on `root`'s volume: the one held when it is still the mount's, else one opened
  // anew. One caller opens a root at a time and the others of that root wait for it; no lock
  // shared with other roots is held while the root is opened.
  OsResult<std::shared_ptr<RootHandle>> root_handle(std::string_view root, const Mount& mount);
  // The innermost fence whose folder the raw parts `comps` of a path on `root` name before
  // more parts; null when there is none.
  std::shared_ptr<const FenceEntry> fence_over(std::string_view root,
                                               const std::vector<std::string_view>& comps);
  void drop_fence(const FenceEntry* entry);

  // The calls on files (file_operations.cpp) and on folders (folder_operations.cpp).
  // What the path calls of the same names do once their path is found; `path` names the
  // entry for the faults injected on its reads and writes.
  OsResult<std::unique_ptr<File>> open_read_at(const Place& p, std::string_view path);
  // With `only_new`, a name that is there (in any spelling) gives 80 and is left untouched. A
  // file made is made with `permissions` less the process's mask.
  OsResult<std::unique_ptr<File>> create_file_at(Place& p, std::string_view path,
                                                 bool only_new = false,
                                                 uint32_t permissions = kNewFilePermissions);
  // `dst_locked`: `dst` was looked at with its folder's rename_lock held, which the caller
  // still holds.
  OsResult<void> rename_at(Place& src, Place& dst, bool replace, bool dst_locked = false);
  OsResult<void> remove_file_at(Place& p);
  // What rename_new (renameat2 with RENAME_NOREPLACE) and, with `link`, link_new (linkat) do.
  OsResult<void> new_name(std::string_view from, std::string_view to, bool link);
  // True when two places name one entry of one folder.
  bool same_entry(const Place& a, const Place& b);
  // Renames `src` to `dst`, which was not there when looked at, without replacing, on file
  // systems that refuse RENAME_NOREPLACE too: a hard link and an unlink, or else a look at the
  // target and a rename under the target folder's rename_lock (the look made already where
  // `dst_locked`). What each volume refuses is learned once.
  int rename_noreplace(const Place& src, const Place& dst, bool dst_locked);
  // Held from the look at a name of folder `dir` to a rename onto it, so no other rename of this
  // machine makes that name in between; renames into other folders do not wait.
  std::mutex& rename_lock(const FolderId& dir);
  // Whether a rename onto a name of this place's volume that is not there goes through
  // rename_lock (RENAME_NOREPLACE was refused).
  static bool renames_by_look(const Place& p);
  OsResult<void> create_dir_at(Place& p, std::optional<uint32_t> permissions);
  // What create_dirs does once `found` is find(path, kRead): true when this call made the
  // folder (not only its parents). `found` may be changed.
  OsResult<bool> make_folder(OsResult<Place>& found, std::string_view path,
                             const FolderModes& modes);
  // The missing folders of `path` made one by one from the root: true when the last one was
  // made here.
  OsResult<bool> make_dirs(std::string_view path, const FolderModes& modes);

  OsResult<void> check_fault(std::string_view path, std::string_view op);

  NameCache names_;

  std::mutex fences_mu_;
  std::vector<std::shared_ptr<const FenceEntry>> fences_;
  std::atomic<size_t> fence_count_{0};  // read without the lock: most calls meet no fence

  // A root's handle, and whether a caller is opening it now (without roots_mu_ held: the open
  // may block on the volume).
  struct RootSlot {
    std::weak_ptr<RootHandle> held;
    bool opening = false;
  };
  std::mutex roots_mu_;
  std::condition_variable root_opened_;
  // By root, lower-cased. Only work that runs holds a handle (a call, a Folder, a Fence), so a
  // volume that is only listed is never kept busy and the desktop can unmount it.
  std::map<std::string, RootSlot> roots_;
  static constexpr size_t kRenameLocks = 64;
  std::array<std::mutex, kRenameLocks> rename_locks_;  // by folder, see rename_lock
  std::atomic<uint64_t> volume_flushes_{0};
  std::atomic<uint64_t> file_flushes_{0};
  std::atomic<uint64_t> write_out_waits_{0};
};

}  // namespace hv::platform
