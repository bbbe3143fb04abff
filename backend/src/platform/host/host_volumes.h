// What the host machine learns about a mounted volume: its kind, its label, the identity that
// keeps its drive letter, its device id and whether it keeps names apart by letter case.
#pragma once

#include <string>

#include "platform/host/host_mounts.h"
#include "platform/machine.h"

namespace hv::platform {

// A drive as the host machine lists it.
struct HostVolume {
  char letter = 0;  // 0: a network mount reached by its share path only
  std::string mount_point;
  std::string fs_type;
  std::string source;  // "/dev/sdb1", or the source text of a network mount
  DriveType type = DriveType::kFixed;
  // "uuid:<file-system UUID>", else "label:<label>:<bytes>"; "share:<source>" for a network
  // mount. Two plug-ins of one stick give the same identity.
  std::string identity;
  std::string label;
  dev_t device = 0;  // st_dev of the volume's root folder
  bool case_sensitive = false;
  bool fat_times = false;          // a FAT or exFAT file system: times from 1980 to 2107 only
  bool keeps_modes = false;        // keeps each file's permission bits (keeps_modes_fs)
  bool journals_in_order = false;  // journals_in_order_fs
};

// True when `source` names a block device ("/dev/sdb1", "/dev/loop0").
bool is_block_device(const std::string& source);

// Reads the facts of a drive mount: udev's links where they exist, else the file system itself
// (libblkid), else the device's size; sysfs for whether it is removable. Blocks on the device
// while its superblock is read, so it is done once per mount. `letter` is left 0.
HostVolume read_volume(const MountEntry& m);

// The label of the file system on a block device ("" when it has none or cannot be read).
std::string block_label(const std::string& device);

}  // namespace hv::platform
