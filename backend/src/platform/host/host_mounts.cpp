#include "platform/host/host_mounts.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <sstream>

#include "util/win_path.h"

namespace hv::platform {
namespace {

// mountinfo writes a blank, tab, newline or backslash in a field as \040, \011, \012, \134.
std::string unescape_octal(std::string_view s) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

dev_t parse_device(const std::string& major_minor) {
  unsigned major = 0, minor = 0;
  if (std::sscanf(major_minor.c_str(), "%u:%u", &major, &minor) != 2) return 0;
  return makedev(major, minor);
}

// File systems that live on a disk without naming a block device as their source.
bool is_pooled_disk_fs(std::string_view fs) { return fs == "zfs" || fs == "bcachefs"; }

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> found;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    // id parent major:minor root mount-point options [optional...] - fstype source super
    std::istringstream words(line);
    std::vector<std::string> f;
    for (std::string w; words >> w;) f.push_back(w);
    auto dash = std::find(f.begin() + std::min<size_t>(f.size(), 6), f.end(), "-");
    if (f.size() < 6 || dash == f.end() || dash + 1 == f.end()) continue;
    MountEntry m;
    m.id = f[0];
    m.device = parse_device(f[2]);
    m.root = unescape_octal(f[3]);
    m.mount_point = unescape_octal(f[4]);
    m.fs_type = *(dash + 1);
    m.source = dash + 2 < f.end() ? unescape_octal(*(dash + 2)) : "";
    found.push_back(std::move(m));
  }
  // The kernel lists a mount after the one it covers, so the last one per point is on top.
  std::stable_sort(found.begin(), found.end(), [](const MountEntry& a, const MountEntry& b) {
    return a.mount_point < b.mount_point;
  });
  std::vector<MountEntry> out;
  for (auto& m : found) {
    if (!out.empty() && out.back().mount_point == m.mount_point) {
      out.back() = std::move(m);
    } else {
      out.push_back(std::move(m));
    }
  }
  return out;
}

std::vector<std::string> default_drive_folders() { return {"/media", "/run/media", "/mnt"}; }

bool host_path_below(std::string_view path, std::string_view dir) {
  if (dir == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/';
}

bool below_any(std::string_view path, const std::vector<std::string>& dirs) {
  return std::any_of(dirs.begin(), dirs.end(),
                     [&](const std::string& d) { return host_path_below(path, d); });
}

bool is_network_fs(std::string_view fs) {
  return fs == "cifs" || fs == "smb3" || fs == "smbfs" || fs == "nfs" || fs == "nfs4" ||
         fs == "fuse.sshfs" || fs == "9p";
}

namespace {

// The file systems made for Unix, local and network: each keeps names apart by letter case and
// keeps each file's permission bits.
bool is_unix_fs(std::string_view fs) {
  constexpr std::string_view kUnix[] = {
      "ext2", "ext3", "ext4", "btrfs", "xfs", "tmpfs", "ramfs", "f2fs", "zfs", "jfs", "nilfs2",
      "bcachefs", "reiserfs", "overlay", "squashfs", "erofs", "nfs", "nfs4", "fuse.sshfs", "9p",
      // Encrypted or pooled homes pass the Unix file system's names and bits through.
      "ecryptfs", "fuse.gocryptfs", "fuse.encfs", "fuse.mergerfs", "virtiofs"};
  return std::find(std::begin(kUnix), std::end(kUnix), fs) != std::end(kUnix);
}

}  // namespace

bool is_case_sensitive_fs(std::string_view fs) { return is_unix_fs(fs); }

bool keeps_modes_fs(std::string_view fs) { return is_unix_fs(fs); }

bool journals_in_order_fs(std::string_view fs) { return fs == "ext4" || fs == "xfs"; }

bool is_drive_mount(const MountEntry& m, bool block_source,
                    const std::vector<std::string>& drive_folders) {
  if (is_network_fs(m.fs_type)) return true;
  // A folder of another volume bound here is not a volume of its own.
  return block_source && m.root == "/" && below_any(m.mount_point, drive_folders);
}

bool is_other_volume_mount(const MountEntry& m, bool block_source,
                           const std::vector<std::string>& drive_folders) {
  if (m.mount_point == "/") return false;
  if (below_any(m.mount_point, drive_folders) || is_network_fs(m.fs_type)) return true;
  return !(block_source || is_pooled_disk_fs(m.fs_type));
}

std::string share_of_source(std::string_view source) {
  std::string s(source);
  if (s.rfind("//", 0) == 0) return backslashes(s);
  auto colon = s.find(":/");
  if (colon == std::string::npos || colon == 0) return {};
  return "\\\\" + s.substr(0, colon) + backslashes(s.substr(colon + 1));
}

}  // namespace hv::platform
