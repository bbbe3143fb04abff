// File operations shared by the host and the described machine: each maps a drive root or a
// share root to a host folder, and Windows file semantics are built over POSIX calls here.
#pragma once

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/machine.h"

namespace hv::platform {

// The host folder behind a root ("C:\" or "\\server\share").
struct Mount {
  std::string host;         // canonical host folder, without a trailing "/"
  bool contained = true;    // links must not lead outside `host`
  bool present = true;      // false: a drive without its medium (every call gives 21)
  bool read_only = false;   // every change gives 5
  std::optional<uint64_t> total;  // sizes a description fixes in place of the host's
  std::optional<uint64_t> free;
  // The volume's device id (st_dev of its root folder); 0 when not checked. A root folder
  // found on another device means the volume is gone: the drive is not present.
  dev_t device = 0;
  // Whether the file system tells names apart by letter case (ext4 does; exFAT, FAT and
  // NTFS as Windows uses it do not). On such a volume a new entry takes its exact name.
  bool case_sensitive = false;
};

class MappedMachine : public Machine {
 public:
  ~MappedMachine() override;
  OsResult<std::vector<FileInfo>> list_dir(std::string_view path,
                                           bool stored_attributes = true) override;
  OsResult<FileInfo> metadata(std::string_view path, bool follow_links) override;
  OsResult<std::unique_ptr<File>> open_read(std::string_view path) override;
  OsResult<std::unique_ptr<File>> create_file(std::string_view path) override;
  OsResult<void> rename(std::string_view from, std::string_view to, bool replace) override;
  OsResult<void> remove_file(std::string_view path) override;
  OsResult<void> remove_dir(std::string_view path) override;
  OsResult<void> remove_tree(std::string_view path) override;
  OsResult<void> create_dir(std::string_view path) override;
  OsResult<void> create_dirs(std::string_view path) override;
  OsResult<void> flush(std::string_view path) override;
  OsResult<void> set_last_write(std::string_view path, uint64_t file_time) override;
  OsResult<uint32_t> get_attributes(std::string_view path) override;
  OsResult<void> set_attributes(std::string_view path, uint32_t attributes) override;
  OsResult<DiskSpace> disk_space(std::string_view path) override;
  OsResult<std::string> host_path(std::string_view path) override;

 protected:
  // The mount behind a root as path_root gives it; a failure code when there is none.
  virtual OsResult<Mount> mount_for(std::string_view root) = 0;
  // An injected failure for an operation on a path; none on a real machine.
  virtual std::optional<uint32_t> fault(std::string_view /*path*/, std::string_view /*op*/) {
    return std::nullopt;
  }
  // True when host folder `host` is where another volume is mounted: it is then listed as a
  // mount-point reparse point that walks pass over. Asked only where the device changes.
  virtual bool is_other_volume(const std::string& /*host*/) { return false; }

 private:
  // A path's host form, with what the lookup learnt on the way.
  struct Resolved {
    std::string host;
    bool exists = false;  // the entry is there; `st` is then its lstat
    struct stat st {};
    bool parent_known = false;  // `parent_st` holds the lstat of the folder that holds it
    struct stat parent_st {};
  };
  // The host path for `path`. With `follow_final` the last component may be a link that is
  // followed (and must stay inside the mount); otherwise only its parents are checked. With
  // `for_change`, refused on a read-only mount.
  OsResult<Resolved> lookup(std::string_view path, bool follow_final, bool for_change);
  OsResult<std::string> resolve(std::string_view path, bool follow_final);
  OsResult<std::string> resolve_for_change(std::string_view path, bool follow_final);
  OsResult<void> check_fault(std::string_view path, std::string_view op);
  // False when `host` (below `base`) leads out of `base` through a link.
  bool stays_inside(const std::string& base, const Resolved& r, bool follow_final);

  // The stored name in host folder `dir` that equals `name` without regard to case; empty
  // when there is none, nothing when the folder cannot be read.
  // `dir_st`, when given, receives the folder's lstat.
  std::optional<std::string> name_in(const std::string& dir, std::string_view name,
                                     struct stat* dir_st = nullptr);
  // Keeps the folder name cache right after this machine added or removed `host`.
  void note_added(const std::string& host);
  void note_removed(const std::string& host);
  void note_renamed(const std::string& from, const std::string& to);
  // Takes `gone` out of and puts `added` into the cached names of host folder `dir` (either
  // may be empty) and records the folder's new change time.
  void note_names(const std::string& dir, const std::string& gone, const std::string& added);

  // Lower-cased names of recently searched folders, valid while the folder's change time is
  // the one recorded, so a run of new files in one folder reads that folder once.
  struct FolderNames {
    struct timespec changed {};
    std::unordered_multimap<std::string, std::string> by_lower;
  };
  std::mutex names_mu_;
  std::unordered_map<std::string, FolderNames> names_;

  std::mutex inside_mu_;
  std::unordered_map<std::string, std::pair<dev_t, ino_t>> inside_;  // folders found inside

  std::mutex root_fds_mu_;
  std::map<std::string, int> root_fds_;  // an open folder per mount, for contained lookups
};

// Host-side helpers shared with the machines.
uint32_t windows_code_for_errno(int err);
// The code for a failed call on `host`: ENOENT becomes 3 when the parent folder is missing.
OsError os_error_at(const std::string& host, int err);
uint64_t file_time_from_timespec(const struct timespec& ts);
struct timespec timespec_from_file_time(uint64_t file_time);

}  // namespace hv::platform
