#include "platform/host/host_volumes.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/host/udev_records.h"
#include "util/unicode.h"

namespace hv::platform {
namespace {

std::string read_text(const std::string& host) {
  std::ifstream in(host, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string real_path(const std::string& path) {
  char real[PATH_MAX];
  return ::realpath(path.c_str(), real) ? std::string(real) : std::string{};
}

// The device's folder in sysfs (/sys/devices/.../sdb/sdb1).
std::string sysfs_dir(const std::string& device) {
  std::string real = real_path(device);
  if (real.empty()) return {};
  return real_path("/sys/class/block/" + real.substr(real.find_last_of('/') + 1));
}

uint64_t block_bytes(const std::string& device) {
  std::string dir = sysfs_dir(device);
  if (dir.empty()) return 0;
  return std::strtoull(read_text(dir + "/size").c_str(), nullptr, 10) * 512;
}

// A partition is removable when the disk it is part of is.
bool is_removable(const std::string& device) {
  std::string dir = sysfs_dir(device);
  for (int up = 0; up < 2 && dir.size() > 1; ++up) {
    if (read_text(dir + "/removable").rfind('1', 0) == 0) return true;
    dir = dir.substr(0, dir.find_last_of('/'));
  }
  return false;
}

DriveType drive_type_of(const MountEntry& m) {
  if (is_network_fs(m.fs_type)) return DriveType::kRemote;
  if (m.fs_type == "iso9660" || m.fs_type == "udf") return DriveType::kCdrom;
  return is_removable(m.source) ? DriveType::kRemovable : DriveType::kFixed;
}

// mountinfo's major:minor is the root folder's st_dev, except on btrfs, whose subvolumes
// each have a device id of their own.
dev_t root_device(const MountEntry& m) {
  struct stat st;
  if (m.fs_type == "btrfs" && ::stat(m.mount_point.c_str(), &st) == 0) return st.st_dev;
  return m.device;
}

bool is_fat(std::string_view fs) { return fs == "vfat" || fs == "msdos" || fs == "exfat"; }

// FAT and exFAT by the kernel's drivers, or through FUSE (fuseblk), told by the file system.
// A FUSE file system whose type is not known yet counts as FAT: on NTFS that only moves a time
// before 1980 or after 2107 into the range, where on exFAT a time taken for kept that the stick
// cannot hold would make the file seem changed at every run.
bool holds_fat_times(const MountEntry& m, const FsFacts& facts) {
  if (is_fat(m.fs_type)) return true;
  return m.fs_type == "fuseblk" && (!facts.type || is_fat(*facts.type));
}

// The label while the file system's own is not known: the name of its mount folder, as a
// desktop mounts a stick at /media/<user>/<label>.
std::string folder_label(const std::string& mount_point) {
  return utf8_lossy(mount_point.substr(mount_point.find_last_of('/') + 1));
}

// The identity from the file system's UUID, else its label and the device's size; "" while
// what it is made of is not known, never one made of a guess.
std::string identity_of(const MountEntry& m, const FsFacts& facts) {
  if (!facts.uuid) return {};
  if (!facts.uuid->empty()) return "uuid:" + utf8_lossy(*facts.uuid);
  if (!facts.label) return {};
  return "label:" + utf8_lossy(*facts.label) + ":" + std::to_string(block_bytes(m.source));
}

}  // namespace

bool is_block_device(const std::string& source) {
  struct stat st;
  return source.rfind("/dev/", 0) == 0 && ::stat(source.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

FsFacts kept_fs_facts(const MountEntry& m) {
  if (!is_block_device(m.source)) return FsFacts{m.fs_type, "", ""};
  std::string device = real_path(m.source);
  FsFacts facts = device.empty() ? FsFacts{} : udev_fs_facts(device);
  // The kernel's own driver names the file system; one FUSE serves (fuseblk) does not.
  if (!facts.type && m.fs_type != "fuseblk") facts.type = m.fs_type;
  return facts;
}

std::optional<std::string> device_to_probe(const MountEntry& m, const FsFacts& known) {
  if (known.label && known.uuid && (known.type || m.fs_type != "fuseblk")) return std::nullopt;
  if (!is_block_device(m.source)) return std::nullopt;
  std::string device = real_path(m.source);
  if (device.empty()) return std::nullopt;
  return device;
}

HostVolume read_volume(const MountEntry& m, const FsFacts& facts) {
  HostVolume v;
  v.mount_point = m.mount_point;
  v.fs_type = m.fs_type;
  v.source = m.source;
  v.type = drive_type_of(m);
  v.device = root_device(m);
  v.case_sensitive = is_case_sensitive_fs(m.fs_type);
  v.keeps_modes = keeps_modes_fs(m.fs_type);
  v.journals_in_order = journals_in_order_fs(m.fs_type);
  if (v.type == DriveType::kRemote) {
    v.identity = "share:" + utf8_lossy(m.source);
    return v;
  }
  v.label = facts.label ? utf8_lossy(*facts.label) : folder_label(m.mount_point);
  v.fat_times = holds_fat_times(m, facts);
  v.identity = identity_of(m, facts);
  v.settled = !device_to_probe(m, facts);
  return v;
}

}  // namespace hv::platform
