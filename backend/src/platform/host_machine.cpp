/*
 * Answers Windows questions about drives, shares, known folders, variables and programs from the
 * mount table, /proc, /sys, /dev and the XDG settings. C: is fixed as "/"; other drives and shares
 * are looked up in the list from volumes(), which parses the mount table and keeps the result for
 * about a second under mu_. mount_for turns a drive or share root into the host folder behind it,
 * and windows_path goes the other way. Ejecting a drive clears the kept list, so the next lookup
 * sees the change. Opening a target and asking a network mount for its space run on detached
 * threads.
 */
#include "platform/host_machine.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <future>
#include <memory>
#include <thread>

#include "platform/spawn.h"
#include "util/unicode.h"
#include "util/win_path.h"

namespace hv::platform {
namespace {

std::string host_base_name(std::string_view host) {
  auto slash = host.find_last_of('/');
  return std::string(slash == std::string_view::npos ? host : host.substr(slash + 1));
}

// A file that is absent or unreadable gives an empty string, not an error; the callers rely on
// this when they probe files that may not exist.
std::string read_text(const std::string& host) {
  std::ifstream in(host, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// mountinfo escapes blanks and backslashes as \040, \134 ...
std::string unescape_octal(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Three digits follow the backslash, so "\040" is read in base 8 as 32, a blank, and the loop
    // then skips past them. A backslash too near the end, or without a digit after it, is copied
    // as it is.
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 3)), nullptr, 8));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// True only strictly below `dir`: "/media/usb" is under "/media", but "/media" itself and
// "/mediax" are not. A volume mounted right at /mnt therefore gets no drive letter.
bool under(std::string_view path, std::string_view dir) {
  return path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/';
}

bool is_network_fs(std::string_view fs) {
  return fs == "cifs" || fs == "smb3" || fs == "nfs" || fs == "nfs4" || fs == "fuse.sshfs" ||
         fs == "9p";
}

// A block device is removable when the kernel says so of it or of the disk it is part of.
bool is_removable_device(const std::string& device) {
  if (device.rfind("/dev/", 0) != 0) return false;
  char real[PATH_MAX];
  // Links under /dev, such as the by-uuid names, are resolved first, because /sys/class/block
  // knows only the kernel's own device name.
  if (!::realpath(device.c_str(), real)) return false;
  std::string name = host_base_name(real);
  std::string sys = "/sys/class/block/" + name;
  char link[PATH_MAX];
  if (!::realpath(sys.c_str(), link)) return false;
  std::string dir = link;
  // The first pass looks at the device, the second at its parent folder. For sdb1 the partition
  // has no "removable" file, so that read is empty, and the answer comes from sdb one level up.
  for (int up = 0; up < 2 && dir.size() > 1; ++up) {
    if (read_text(dir + "/removable").rfind('1', 0) == 0) return true;
    dir = dir.substr(0, dir.find_last_of('/'));
  }
  return false;
}

}  // namespace

std::vector<HostVolume> volumes_from_mountinfo(std::string_view mountinfo) {
  std::vector<HostVolume> found;
  std::istringstream lines{std::string(mountinfo)};
  std::string line;
  while (std::getline(lines, line)) {
    // id parent major:minor root mount-point options [optional...] - fstype source super
    std::istringstream f(line);
    std::vector<std::string> fields;
    for (std::string w; f >> w;) fields.push_back(w);
    auto dash = std::find(fields.begin(), fields.end(), "-");
    // The number of optional fields varies from line to line, so the type and source are found by
    // their place after the lone "-", not by a fixed index. Lines without a mount point or a type
    // are skipped.
    if (fields.size() < 5 || dash == fields.end() || dash + 1 == fields.end()) continue;
    std::string mount_point = unescape_octal(fields[4]);
    bool drive = under(mount_point, "/media") || under(mount_point, "/run/media") ||
                 under(mount_point, "/mnt");
    if (!drive && !is_network_fs(*(dash + 1))) continue;
    HostVolume v;
    // 'D' only marks the entry as a drive for now; the real letter is given once the list is
    // sorted and duplicates are gone.
    v.letter = drive ? 'D' : 0;
    v.mount_point = mount_point;
    v.fs_type = *(dash + 1);
    v.device = dash + 2 < fields.end() ? unescape_octal(*(dash + 2)) : "";
    // The network test comes first, so a share mounted under /media or /mnt is still remote,
    // though it has a letter too.
    if (is_network_fs(v.fs_type)) {
      v.type = DriveType::kRemote;
    } else if (v.fs_type == "iso9660" || v.fs_type == "udf") {
      v.type = DriveType::kCdrom;
    } else if (is_removable_device(v.device)) {
      v.type = DriveType::kRemovable;
    } else {
      v.type = DriveType::kFixed;
    }
    found.push_back(std::move(v));
  }
  // A mount point mounted over keeps its last mount only.
  std::stable_sort(found.begin(), found.end(), [](const HostVolume& a, const HostVolume& b) {
    // The sort has to be stable: mounts on the same folder must stay in the order of the mount
    // table, so that the later one replaces the earlier one below. It also settles the order in
    // which letters are given.
    return a.mount_point < b.mount_point;
  });
  std::vector<HostVolume> out;
  for (auto& v : found) {
    if (!out.empty() && out.back().mount_point == v.mount_point) {
      out.back() = std::move(v);
    } else {
      out.push_back(std::move(v));
    }
  }
  // Only volumes under the removable-media folders are drives; network mounts elsewhere are
  // reached by their share path alone.
  char letter = 'D';
  for (auto& v : out) {
    // Letters run from D to Z, which is 23 drives. Past that the letter becomes 0, and the next
    // step drops the volume unless it is a network one, which its share path can still reach.
    if (v.letter) v.letter = letter <= 'Z' ? letter++ : 0;
  }
  std::erase_if(out, [](const HostVolume& v) { return v.letter == 0 && v.type != DriveType::kRemote; });
  return out;
}

std::vector<HostVolume> HostMachine::volumes() {
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  // A default time point means "never read" or "cleared by eject" and forces a fresh read.
  // Otherwise a list up to one second old is reused, which spares a parse when one request makes
  // many lookups.
  if (read_at_ == std::chrono::steady_clock::time_point{} ||
      now - read_at_ > std::chrono::seconds(1)) {
    volumes_ = volumes_from_mountinfo(read_text("/proc/self/mountinfo"));
    read_at_ = now;
  }
  // The list is returned as a copy, so callers go through it without the lock while another thread
  // may replace volumes_.
  return volumes_;
}

std::optional<HostVolume> HostMachine::volume(std::string_view root) {
  // Only the first two characters count, so "d:", "D:\" and "D:\Photos" all find the same volume.
  if (root.size() < 2 || root[1] != ':') return std::nullopt;
  char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(root[0])));
  if (letter == 'C') {
    // C: never comes from the mount table. Its device stays empty, so volume_label gives it an
    // empty label and eject leaves it alone.
    HostVolume c;
    c.mount_point = "/";
    return c;
  }
  for (auto& v : volumes()) {
    if (v.letter == letter) return v;
  }
  return std::nullopt;
}

// "//nas/Backups" (CIFS) or "nas:/Backups" (NFS) as "\\nas\Backups".
std::string share_of_source(std::string_view source) {
  std::string s(source);
  if (s.rfind("//", 0) == 0) return backslashes(s);
  auto colon = s.find(":/");
  // "nas:/Backups" splits at the colon into "nas" and "/Backups". A source with no ":/" or with
  // nothing before it names no server, and the result is empty.
  if (colon == std::string::npos || colon == 0) return {};
  return "\\\\" + s.substr(0, colon) + backslashes(s.substr(colon + 1));
}

std::optional<HostVolume> HostMachine::share_volume(std::string_view share_root) {
  for (auto& v : volumes()) {
    if (v.type == DriveType::kRemote && same_path(share_of_source(v.device), share_root)) {
      return v;
    }
  }
  return std::nullopt;
}

OsResult<Mount> HostMachine::mount_for(std::string_view root) {
  // A root starting with two backslashes is a share. It is found only if Linux has already mounted
  // it; nothing here tries to mount one.
  if (root.rfind("\\\\", 0) == 0) {
    auto share = share_volume(root);
    if (!share) return fail(OsError{win::kBadNetPath});
    Mount m;
    m.host = share->mount_point;
    return m;
  }
  auto v = volume(root);
  if (!v) return fail(OsError{win::kPathNotFound});
  Mount m;
  // For C: the host prefix is empty instead of "/", as the "/" that starts the rest of a host path
  // already stands for the root.
  m.host = v->mount_point == "/" ? "" : v->mount_point;
  // The whole host tree is this PC's own; only other volumes are held to their folder.
  m.contained = v->mount_point != "/";
  return m;
}

uint32_t HostMachine::logical_drives() {
  // Bit 0 stands for A:, so C: alone gives 4, and C: with D: gives 12. Shares without a letter add
  // no bit.
  uint32_t mask = 1u << ('C' - 'A');
  for (auto& v : volumes()) {
    if (v.letter) mask |= 1u << (v.letter - 'A');
  }
  return mask;
}

DriveType HostMachine::drive_type(std::string_view root) {
  auto v = volume(root);
  return v ? v->type : DriveType::kNoRootDir;
}

OsResult<std::string> HostMachine::volume_label(std::string_view root) {
  auto v = volume(root);
  if (!v) return fail(OsError{win::kPathNotFound});
  // A volume without a device under /dev, such as a network mount, reads as having an empty label.
  // That is a success, unlike a drive that is not there.
  if (v->device.rfind("/dev/", 0) != 0) return std::string{};
  char dev[PATH_MAX];
  if (!::realpath(v->device.c_str(), dev)) return std::string{};
  // udev keeps a link per label: /dev/disk/by-label/<label, \x20-escaped> -> ../../sdb1
  std::string dir = "/dev/disk/by-label";
  if (DIR* d = ::opendir(dir.c_str())) {
    std::string label;
    while (dirent* ent = ::readdir(d)) {
      std::string link = dir + "/" + ent->d_name;
      char target[PATH_MAX];
      // Both sides are resolved to the real device before they are compared, since the label entry
      // is a link and the mount table may itself name the device through one.
      if (ent->d_name[0] != '.' && ::realpath(link.c_str(), target) &&
          std::string_view(target) == dev) {
        std::string raw = ent->d_name;
        for (size_t i = 0; i < raw.size(); ++i) {
          // The four characters "\x20" become the single byte 0x20, a blank; advancing by 3 and
          // the loop's own step pass over all four. Other characters are taken as they stand.
          if (raw.compare(i, 2, "\\x") == 0 && i + 3 < raw.size()) {
            label += static_cast<char>(std::stoi(raw.substr(i + 2, 2), nullptr, 16));
            i += 3;
          } else {
            label += raw[i];
          }
        }
        break;
      }
    }
    ::closedir(d);
    return utf8_lossy(label);
  }
  return std::string{};
}

std::string HostMachine::windows_path(std::string_view host) {
  std::string best_root = "C:\\";
  std::string_view rest = host;
  size_t best_len = 0;
  for (auto& v : volumes()) {
    // The longest matching mount point wins, so a volume mounted inside another volume's folder
    // gets its own files. With D: at /media/usb, "/media/usb/a/b" gives "D:\a\b", and a path on no
    // lettered volume falls to C:.
    if (v.letter && (host == v.mount_point || under(host, v.mount_point)) &&
        v.mount_point.size() > best_len) {
      best_len = v.mount_point.size();
      best_root = std::string(1, v.letter) + ":\\";
      rest = host.substr(v.mount_point.size());
    }
  }
  std::string out = best_root;
  for (auto c : path_components(rest)) out = join_path(out, c);
  return utf8_lossy(out);
}

namespace {

std::string home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (passwd* pw = ::getpwuid(::getuid())) return pw->pw_dir;
  return "/";
}

std::string xdg_dir(const char* var, const std::string& fallback) {
  const char* v = std::getenv(var);
  // A relative value is ignored in favour of the fallback, as the XDG rules ask for absolute
  // paths.
  return (v && *v == '/') ? std::string(v) : fallback;
}

// A user folder from ~/.config/user-dirs.dirs ("XDG_DOCUMENTS_DIR="$HOME/Documents"").
std::string user_dir(const char* key, const std::string& fallback_name) {
  std::string home = home_dir();
  std::string config = xdg_dir("XDG_CONFIG_HOME", home + "/.config");
  std::istringstream lines(read_text(config + "/user-dirs.dirs"));
  std::string prefix = std::string(key) + "=\"";
  for (std::string line; std::getline(lines, line);) {
    // The prefix test runs first and rules out empty lines, so back() is never called on one.
    // Comments and other keys fail it as well.
    if (line.rfind(prefix, 0) != 0 || line.back() != '"') continue;
    std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    // Only a leading $HOME is expanded: with home "/home/ann", "$HOME/Documents" becomes
    // "/home/ann/Documents". A value that is not absolute after this is passed over, and the
    // search goes on.
    if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
    if (!value.empty() && value[0] == '/') return value;
  }
  return home + "/" + fallback_name;
}

}  // namespace

std::optional<std::string> HostMachine::known_folder(KnownFolder folder) {
  std::string home = home_dir();
  std::string host;
  switch (folder) {
    case KnownFolder::kProfile: host = home; break;
    case KnownFolder::kDesktop: host = user_dir("XDG_DESKTOP_DIR", "Desktop"); break;
    case KnownFolder::kDocuments: host = user_dir("XDG_DOCUMENTS_DIR", "Documents"); break;
    case KnownFolder::kPictures: host = user_dir("XDG_PICTURES_DIR", "Pictures"); break;
    case KnownFolder::kMusic: host = user_dir("XDG_MUSIC_DIR", "Music"); break;
    case KnownFolder::kVideos: host = user_dir("XDG_VIDEOS_DIR", "Videos"); break;
    case KnownFolder::kDownloads: host = user_dir("XDG_DOWNLOAD_DIR", "Downloads"); break;
    case KnownFolder::kRoamingAppData: host = xdg_dir("XDG_CONFIG_HOME", home + "/.config"); break;
    case KnownFolder::kLocalAppData:
      host = xdg_dir("XDG_DATA_HOME", home + "/.local/share");
      break;
  }
  return windows_path(host);
}

std::optional<std::string> HostMachine::env(std::string_view name) {
  // Windows names its variables without regard to case; the few the program reads that
  // Linux does not have are made from what Linux has.
  std::string key = ascii_lower(name);
  if (key == "systemdrive") return "C:";
  if (key == "username") {
    if (const char* u = std::getenv("USER"); u && *u) return utf8_lossy(u);
    if (passwd* pw = ::getpwuid(::getuid())) return utf8_lossy(pw->pw_name);
    return std::nullopt;
  }
  if (key == "computername") {
    // The buffer starts as zeros and its last byte is kept out of the call, so the name is
    // terminated even if it was cut short.
    char host[256] = {};
    if (::gethostname(host, sizeof(host) - 1) != 0 || !*host) return std::nullopt;
    return to_upper(utf8_lossy(host));
  }
  if (key == "userprofile") return known_folder(KnownFolder::kProfile);
  if (key == "appdata") return known_folder(KnownFolder::kRoamingAppData);
  if (key == "localappdata") return known_folder(KnownFolder::kLocalAppData);
  // Any other name is looked up exactly as given, so case matters here, unlike for the names
  // above.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<RegValue> HostMachine::read_registry(std::string_view, std::string_view) {
  return std::nullopt;  // Linux has no registry: every value reads as not found
}

std::optional<std::vector<std::string>> HostMachine::running_programs() {
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(proc)) {
    std::string_view pid = ent->d_name;
    // Only the folders of /proc named by digits alone are processes.
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
    std::string base = "/proc/" + std::string(pid);
    char exe[PATH_MAX];
    // A process may end between the listing and this call. Both reads then give nothing, and the
    // empty name is left out below.
    ssize_t n = ::readlink((base + "/exe").c_str(), exe, sizeof(exe) - 1);
    std::string name;
    if (n > 0) {
      name = host_base_name(std::string_view(exe, static_cast<size_t>(n)));
      // The kernel adds " (deleted)", ten characters, when the program's file was replaced or
      // removed while it runs: "app (deleted)" is reported as "app".
      if (name.size() > 10 && name.ends_with(" (deleted)")) name.resize(name.size() - 10);
    } else {
      name = read_text(base + "/comm");  // kernel threads and processes of other users
      while (!name.empty() && name.back() == '\n') name.pop_back();
    }
    if (!name.empty()) names.push_back(utf8_lossy(name));
  }
  ::closedir(proc);
  return names;
}

// The user and password are ignored, because the answer depends only on whether the share is
// mounted; 0 means success.
uint32_t HostMachine::add_connection(std::string_view share_root, const std::optional<std::string>&,
                                     const std::optional<std::string>&) {
  // Linux mounts shares itself; a mounted share is connected, any other cannot be found.
  return share_volume(share_root) ? 0 : win::kBadNetPath;
}

void HostMachine::store_credential(std::string_view, std::string_view, std::string_view) {
  // No secret is ever kept on disk in the clear, and Linux offers no store of its own here.
}

void HostMachine::eject(char letter) {
  auto v = volume(std::string(1, letter) + ":\\");
  // The root volume and anything not backed by a device under /dev, network mounts among them, are
  // left untouched.
  if (!v || v->mount_point == "/" || v->device.rfind("/dev/", 0) != 0) return;
  release_root(std::string(1, letter) + ":\\");  // our handle on it would keep it busy
  // Each step is bounded: a drive that hangs must not hold the caller for ever.
  constexpr int kStepMs = 60'000;
  if (!run_program({"udisksctl", "unmount", "--no-user-interaction", "-b", v->device}, false,
                   kStepMs)) {
    return;
  }
  // Power is cut only after the unmount step, so that pending writes reach the drive first.
  run_program({"udisksctl", "power-off", "--no-user-interaction", "-b", v->device}, false,
              kStepMs);
  std::lock_guard lock(mu_);
  read_at_ = {};  // the drive list is read afresh on the next look
}

OsResult<DiskSpace> HostMachine::disk_space(std::string_view path) {
  std::string root = path_root(path);
  // drive_type reads the mount list and not the volume itself, so a dead server cannot block this
  // choice.
  bool network = root.rfind("\\\\", 0) == 0 || drive_type(root) == DriveType::kRemote;
  if (!network) return MappedMachine::disk_space(path);
  // The thread is left behind when the mount hangs; it ends whenever the kernel answers.
  auto answer = std::make_shared<std::promise<OsResult<DiskSpace>>>();
  auto done = answer->get_future();
  std::thread([this, answer, p = std::string(path)] {
    answer->set_value(MappedMachine::disk_space(p));
  }).detach();
  if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    return fail(OsError{win::kNotReady});
  }
  return done.get();
}

void HostMachine::shell_open(std::string_view target) {
  std::string arg(target);
  // Only absolute paths are translated to host paths; a web address or other target is handed over
  // unchanged. The translation is done before the thread starts, which then needs nothing but its
  // own copy of the text.
  if (is_absolute_path(target)) {
    auto host = host_path(target);
    if (!host) return;
    arg = *host;
  }
  // xdg-open may stay until the handler ends; it runs on a thread of its own.
  std::thread([arg] { run_program({"xdg-open", arg}); }).detach();
}

std::optional<std::string> HostMachine::pick_folder(const std::optional<std::string>& title,
                                                    const std::optional<std::string>& start) {
  std::vector<std::string> argv = {"zenity", "--file-selection", "--directory"};
  if (title) argv.push_back("--title=" + *title);
  if (start) {
    // The closing slash makes the dialog open inside the folder instead of selecting it in its
    // parent. A start path with no host path is left out.
    if (auto host = host_path(*start)) argv.push_back("--filename=" + *host + "/");
  }
  auto result = run_program(argv, true);
  // Cancelling the dialog gives a non-zero exit code and so reads as no choice.
  if (!result || result->exit_code != 0) return std::nullopt;
  std::string chosen = result->output;
  while (!chosen.empty() && (chosen.back() == '\n' || chosen.back() == '\r')) chosen.pop_back();
  if (chosen.empty() || chosen[0] != '/') return std::nullopt;
  return windows_path(chosen);
}

}  // namespace hv::platform
