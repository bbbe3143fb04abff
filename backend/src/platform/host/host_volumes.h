// What the host machine learns about a mounted volume: its kind, its label, the identity that
// keeps its drive letter, its device id and whether it keeps names apart by letter case.
#pragma once

#include <optional>
#include <string>

#include "platform/host/fs_facts.h"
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
  // mount. Two plug-ins of one stick give the same identity. "" while it is not known.
  std::string identity;
  std::string label;
  dev_t device = 0;  // st_dev of the volume's root folder
  bool case_sensitive = false;
  bool fat_times = false;          // a FAT or exFAT file system: times from 1980 to 2107 only
  bool keeps_modes = false;        // keeps each file's permission bits (keeps_modes_fs)
  bool journals_in_order = false;  // journals_in_order_fs
  // False while something only its device can tell is not known (the device has not answered):
  // the volume is read again at the next reading.
  bool settled = true;
};

// True when `source` names a block device ("/dev/sdb1", "/dev/loop0").
bool is_block_device(const std::string& source);

// What udev and the kernel keep of the file system of mount `m`, read without touching its
// device. A mount on no block device has no label or UUID.
FsFacts kept_fs_facts(const MountEntry& m);

// The block device (links resolved) that must be read for what `known` lacks of mount `m`: its
// label, its UUID, and for a file system FUSE serves its type; nothing when nothing lacks.
std::optional<std::string> device_to_probe(const MountEntry& m, const FsFacts& known);

// The facts of a drive mount from what is known of its file system and from sysfs (whether it
// is removable, its size); never reads the device. What is not known is `settled` false, with
// the label its mount folder gives and no identity. `letter` is left 0.
HostVolume read_volume(const MountEntry& m, const FsFacts& facts);

}  // namespace hv::platform
