#include "platform/host/host_volumes.h"

#include <blkid.h>
#include <dirent.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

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

// udev writes blanks and other bytes in link names as \x20.
std::string unescape_udev(std::string_view raw) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw.compare(i, 2, "\\x") == 0 && i + 3 < raw.size() && hex(raw[i + 2]) && hex(raw[i + 3])) {
      out += static_cast<char>(std::stoi(std::string(raw.substr(i + 2, 2)), nullptr, 16));
      i += 3;
    } else {
      out += raw[i];
    }
  }
  return out;
}

// The name of the udev link in `dir` (/dev/disk/by-uuid ...) that leads to `device`; nothing
// when udev keeps no such folder or no link leads there.
std::optional<std::string> udev_link_name(const std::string& dir, const std::string& device) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return std::nullopt;
  while (dirent* ent = ::readdir(d.get())) {
    if (ent->d_name[0] != '.' && real_path(dir + "/" + ent->d_name) == device) {
      return unescape_udev(ent->d_name);
    }
  }
  return std::nullopt;
}

// One superblock value ("UUID", "LABEL") read from the device itself.
std::string probe_value(const std::string& device, const char* name) {
  blkid_probe probe = blkid_new_probe_from_filename(device.c_str());
  if (!probe) return {};
  std::string value;
  blkid_probe_enable_superblocks(probe, 1);
  blkid_probe_set_superblocks_flags(probe,
                                    BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE);
  const char* data = nullptr;
  if (blkid_do_safeprobe(probe) == 0 &&
      blkid_probe_lookup_value(probe, name, &data, nullptr) == 0 && data) {
    value = data;
  }
  blkid_free_probe(probe);
  return value;
}

std::string block_value(const std::string& device, const char* udev_dir, const char* name) {
  if (!is_block_device(device)) return {};
  std::string real = real_path(device);
  if (real.empty()) return {};
  if (auto linked = udev_link_name(udev_dir, real)) return *linked;
  return probe_value(real, name);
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

// FAT and exFAT by the kernel's drivers, or through FUSE (fuseblk), told by the device itself.
bool holds_fat_times(const MountEntry& m) {
  auto fat = [](std::string_view fs) { return fs == "vfat" || fs == "msdos" || fs == "exfat"; };
  if (fat(m.fs_type)) return true;
  return m.fs_type == "fuseblk" && is_block_device(m.source) &&
         fat(probe_value(real_path(m.source), "TYPE"));
}

}  // namespace

bool is_block_device(const std::string& source) {
  struct stat st;
  return source.rfind("/dev/", 0) == 0 && ::stat(source.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

std::string block_label(const std::string& device) {
  return utf8_lossy(block_value(device, "/dev/disk/by-label", "LABEL"));
}

HostVolume read_volume(const MountEntry& m) {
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
  v.label = block_label(m.source);
  v.fat_times = holds_fat_times(m);
  std::string uuid = block_value(m.source, "/dev/disk/by-uuid", "UUID");
  v.identity = !uuid.empty() ? "uuid:" + uuid
                             : "label:" + v.label + ":" + std::to_string(block_bytes(m.source));
  return v;
}

}  // namespace hv::platform
