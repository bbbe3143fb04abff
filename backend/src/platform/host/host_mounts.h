// The host's mount table as the host machine reads it: which mounts are drives, which are other
// volumes inside C:, and what each file system is. Pure functions over /proc/self/mountinfo text.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace hv::platform {

// One line of /proc/self/mountinfo.
struct MountEntry {
  std::string id;           // the kernel's mount id
  dev_t device = 0;         // the file system's major:minor
  std::string root;         // the folder of the file system mounted here ("/" for all of it)
  std::string mount_point;  // host folder, unescaped
  std::string fs_type;
  std::string source;  // "/dev/sdb1", "//nas/photos", "proc" ...
};

// Every mount, one per mount point: a mount point mounted over keeps its last mount only.
// Sorted by mount point.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// The folders whose mounts become drives ("/media", "/run/media", "/mnt").
std::vector<std::string> default_drive_folders();

// True when `path` lies strictly below `dir` ("/media/x" is below "/media"; "/media" is not).
bool host_path_below(std::string_view path, std::string_view dir);
bool below_any(std::string_view path, const std::vector<std::string>& dirs);

bool is_network_fs(std::string_view fs_type);
// Whether names that differ only in letter case are two names on this file system. Types not
// known to keep them apart count as not, so two names are never stored as one.
bool is_case_sensitive_fs(std::string_view fs_type);
// Whether this file system keeps each file's permission bits. FAT, exFAT, NTFS (ntfs3, or
// ntfs-3g through FUSE), SMB and GVfs show bits their driver makes up for every file; types not
// known to keep them count as not, so made-up bits are never given to a copy.
bool keeps_modes_fs(std::string_view fs_type);
// Whether this file system journals its changes and commits them in order, flushing the disk's
// cache before each commit (ext4, xfs): data written out before a rename is on the disk once
// the rename is. Types not known to count as not.
bool journals_in_order_fs(std::string_view fs_type);

// A drive: a network file system, or a whole block device's file system under a drive folder.
// A tmpfs or a FUSE folder under /mnt is not a drive.
bool is_drive_mount(const MountEntry& m, bool block_source,
                    const std::vector<std::string>& drive_folders);

// True when a mount is a volume of its own inside C: that walks pass over: anything under a
// drive folder, network mounts, and every file system not on a disk (proc, sysfs, tmpfs, FUSE
// folders...). Disk file systems mounted elsewhere (a /home partition) are part of C:.
bool is_other_volume_mount(const MountEntry& m, bool block_source,
                           const std::vector<std::string>& drive_folders);

// "//nas/Backups" (CIFS) or "nas:/Backups" (NFS) as "\\nas\Backups"; empty for other sources.
std::string share_of_source(std::string_view source);

}  // namespace hv::platform
