#include "platform/host/host_machine.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/host/host_activity.h"
#include "platform/host/host_eject.h"
#include "platform/host/host_folders.h"
#include "platform/host/host_mtp.h"
#include "platform/host/host_secrets.h"
#include "platform/host/host_space.h"
#include "platform/host_errors.h"
#include "platform/mapped/host_names.h"
#include "platform/spawn.h"
#include "util/file_gone.h"
#include "util/unicode.h"
#include "util/win_path.h"

namespace hv::platform {
namespace {

std::string host_base_name(std::string_view host) {
  auto slash = host.find_last_of('/');
  return std::string(slash == std::string_view::npos ? host : host.substr(slash + 1));
}

std::string read_text(const std::string& host) {
  std::ifstream in(host, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The server and share of a share root "\\server\share"; nothing for any other text.
std::optional<std::pair<std::string, std::string>> server_and_share(std::string_view root) {
  std::string unc = path_root(root);
  if (unc.rfind("\\\\", 0) != 0 || !path_components(root).empty()) return std::nullopt;
  size_t sep = unc.find('\\', 2);
  if (sep == 2 || sep == std::string::npos || sep + 1 == unc.size()) return std::nullopt;
  return std::pair{unc.substr(2, sep - 2), unc.substr(sep + 1)};
}

// A mount seen before keeps what was read of it; a new mount at the same place is read anew.
// The kernel hands a mount's id out again once it is gone, so the id alone, even with its
// device and source, may name a volume since mounted elsewhere: the mount point counts too.
std::string mount_instance(const MountEntry& m) {
  return m.id + " " + std::to_string(m.device) + " " + m.source + " " + m.mount_point;
}

// "X:\" for a lettered volume, "\\server\share" for a network mount without a letter.
std::string root_of(const HostVolume& v) {
  if (v.letter) return std::string(1, v.letter) + ":\\";
  return v.type == DriveType::kRemote ? share_of_source(v.source) : std::string();
}

Mount mount_of(const HostVolume& v) {
  Mount m;
  m.host = v.mount_point;
  m.device = v.device;
  m.case_sensitive = v.case_sensitive;
  // A file system that folds letter case is one made for Windows (FAT, exFAT, NTFS, SMB):
  // names Windows cannot hold go there in their mapped form, so Windows can read them too.
  m.windows_names_only = !v.case_sensitive;
  m.network = v.type == DriveType::kRemote;
  m.writes_at_close = m.network || v.fs_type.starts_with("fuse");
  m.fat_times = v.fat_times;
  m.keeps_modes = v.keeps_modes;
  m.journals_in_order = v.journals_in_order;
  return m;
}

}  // namespace

HostMachine::HostMachine(HostOptions options)
    : options_(std::move(options)),
      calls_(options_.volume_limit,
             [this](const std::string& volume) { return activity_of(volume); }),
      probes_(options_.probe_limit) {
  if (options_.letters_file.empty()) {
    options_.letters_file = data_folder_host() + "/drive-letters.json";
  }
}

std::shared_ptr<const HostMachine::Table> HostMachine::table(bool fresh) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point started = Clock::now();
  std::map<std::string, HostVolume> seen;
  {
    std::lock_guard lock(mu_);
    // While another caller reads the mounts, which may wait on GVfs, the table at hand serves.
    if (!fresh && table_ && (started - read_at_ < options_.table_max_age || reading_ > 0)) {
      return table_;
    }
    ++reading_;
    seen = seen_;
  }
  // Read with mu_ let go: the volumes' facts and GVfs's folder may keep a reader waiting.
  std::shared_ptr<Table> read = read_mounts(seen);
  std::lock_guard lock(mu_);
  --reading_;
  // A table that cannot be read (the program out of open files) keeps the last one: no drive is
  // gone for that. One read after this one began has been put in place already.
  if (!read || (table_ && started < table_read_)) {
    if (!table_) table_ = std::make_shared<Table>();
    if (!read) read_at_ = std::max(read_at_, started);
    return table_;
  }
  seen_ = std::move(seen);
  give_letters(*read);
  table_ = std::move(read);
  table_read_ = started;
  // A read that began before the drive list was last made out of date serves, but is not fresh.
  read_at_ = started < stale_before_ ? Clock::time_point{} : started;
  return table_;
}

std::vector<HostVolume> HostMachine::gvfs_shares(dev_t device) {
  std::shared_ptr<GvfsListing> listing = gvfs_listing_;
  bool at_hand;
  {
    std::lock_guard lock(listing->mu);
    at_hand = listing->shares.has_value();
  }
  // GVfs's folder is listed on a thread of its own, as it waits while a share GVfs serves hangs.
  // Only the first listing is waited for (within the time limit); after it, each listing
  // serves the reads that come once it is done, and GVfs not answering takes none of its shares
  // away.
  gvfs_lists_.run(options_.gvfs_folder,
                  at_hand ? std::chrono::milliseconds(0) : options_.volume_limit,
                  [folder = options_.gvfs_folder, device, listing] {
                    std::vector<HostVolume> shares = gvfs_share_volumes(folder, device);
                    std::lock_guard lock(listing->mu);
                    listing->shares = std::move(shares);
                    return true;
                  });
  std::lock_guard lock(listing->mu);
  return listing->shares.value_or(std::vector<HostVolume>{});
}

std::vector<HostVolume> HostMachine::read_volumes(const std::vector<const MountEntry*>& mounts,
                                                  std::map<std::string, HostVolume>& seen) {
  std::map<std::string, HostVolume> now_seen;
  std::vector<std::optional<HostVolume>> known(mounts.size());
  std::vector<FsFacts> facts(mounts.size());
  std::vector<std::optional<std::string>> device(mounts.size());  // read for what udev lacks
  std::vector<DeviceProbes::Ask> asks;
  for (size_t i = 0; i < mounts.size(); ++i) {
    std::string key = mount_instance(*mounts[i]);
    if (auto it = seen.find(key); it != seen.end()) {
      known[i] = now_seen[key] = it->second;
      continue;
    }
    facts[i] = kept_fs_facts(*mounts[i]);
    device[i] = device_to_probe(*mounts[i], facts[i]);
    if (device[i]) asks.push_back({*device[i], key});
  }
  // The devices are read side by side, none waited for past the probe limit: a stick whose
  // device hangs holds no reading of the drives, and so neither start-up nor the drive list.
  std::map<std::string, FsFacts> probed;
  if (!asks.empty()) probed = probes_.read(asks);
  std::vector<HostVolume> out;
  for (size_t i = 0; i < mounts.size(); ++i) {
    if (known[i]) {
      out.push_back(std::move(*known[i]));
      continue;
    }
    if (auto it = device[i] ? probed.find(*device[i]) : probed.end(); it != probed.end()) {
      FsFacts& f = facts[i];
      if (!f.type) f.type = it->second.type;
      if (!f.label) f.label = it->second.label;
      if (!f.uuid) f.uuid = it->second.uuid;
    }
    HostVolume v = read_volume(*mounts[i], facts[i]);
    if (v.settled) now_seen[mount_instance(*mounts[i])] = v;
    out.push_back(std::move(v));
  }
  seen = std::move(now_seen);
  return out;
}

std::shared_ptr<HostMachine::Table> HostMachine::read_mounts(
    std::map<std::string, HostVolume>& seen) {
  std::string mountinfo = read_text("/proc/self/mountinfo");
  if (mountinfo.empty()) return nullptr;
  auto t = std::make_shared<Table>();
  t->mounts = parse_mountinfo(mountinfo);
  std::vector<const MountEntry*> volumes;  // C: first, then the drives
  const MountEntry* system = nullptr;
  for (const auto& m : t->mounts) {
    if (m.mount_point == "/") {
      system = &m;
      continue;
    }
    if (m.mount_point == options_.gvfs_folder && m.fs_type == kGvfsFuseType) {
      t->gvfs = m.device;
      continue;
    }
    bool candidate = (options_.network_mounts_anywhere && is_network_fs(m.fs_type)) ||
                     below_any(m.mount_point, options_.drive_folders);
    if (!candidate || !is_drive_mount(m, is_block_device(m.source), options_.drive_folders)) {
      continue;
    }
    volumes.push_back(&m);
  }
  if (system) volumes.insert(volumes.begin(), system);
  std::vector<HostVolume> read = read_volumes(volumes, seen);
  auto first_drive = read.begin();
  if (system) t->system = std::move(*first_drive++);
  t->drives.assign(std::make_move_iterator(first_drive), std::make_move_iterator(read.end()));
  if (t->gvfs) {
    for (auto& v : gvfs_shares(*t->gvfs)) t->drives.push_back(std::move(v));
  }
  // C: holds every disk file system mounted outside the drive folders (a /home partition):
  // its copies are durable by the journal's order only when each of those a backup folder
  // can be on journals in order. A boot partition made for other systems (FAT) is not one.
  t->system.journals_in_order =
      t->system.journals_in_order &&
      std::all_of(t->mounts.begin(), t->mounts.end(), [&](const MountEntry& m) {
        return m.mount_point == "/" || journals_in_order_fs(m.fs_type) ||
               !keeps_modes_fs(m.fs_type) ||
               is_other_volume_mount(m, is_block_device(m.source), options_.drive_folders);
      });
  t->system.letter = 'C';
  t->system.mount_point = "/";
  t->system.type = DriveType::kFixed;
  return t;
}

void HostMachine::give_letters(Table& t) {
  std::vector<std::string> identities;
  std::vector<size_t> lettered;  // drives that take a letter, by their place in t.drives
  for (size_t i = 0; i < t.drives.size(); ++i) {
    if (t.drives[i].fs_type != kGvfsFuseType &&
        below_any(t.drives[i].mount_point, options_.drive_folders)) {
      lettered.push_back(i);
      identities.push_back(t.drives[i].identity);
    }
  }
  if (!letters_) letters_ = load_letters(options_.letters_file);
  LetterChoice choice = assign_letters(*letters_, identities, kept_letter_);
  for (size_t i = 0; i < lettered.size(); ++i) t.drives[lettered[i]].letter = choice.letters[i];
  if (choice.memory != *letters_) {
    letters_ = std::move(choice.memory);
    // A letter that cannot be kept on disk still holds for this run.
    (void)save_letters(options_.letters_file, *letters_);
  }
  // A volume left without a letter (all 23 in use) cannot be reached.
  std::erase_if(t.drives, [&](const HostVolume& v) {
    return v.letter == 0 && below_any(v.mount_point, options_.drive_folders);
  });
  for (const auto& v : t.drives) {
    if (v.letter) last_shown_[v.letter] = shown_host_folder(v.mount_point);
  }
}

std::optional<HostVolume> HostMachine::volume(std::string_view root) {
  if (root.size() < 2 || root[1] != ':') return std::nullopt;
  char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(root[0])));
  auto t = table();
  if (letter == 'C') return t->system;
  for (const auto& v : t->drives) {
    if (v.letter == letter) return v;
  }
  return std::nullopt;
}

std::optional<HostVolume> HostMachine::share_volume(std::string_view share_root, bool fresh) {
  auto t = table(fresh);
  for (const auto& v : t->drives) {
    if (v.type == DriveType::kRemote && same_path(share_of_source(v.source), share_root)) {
      return v;
    }
  }
  auto parts = server_and_share(share_root);
  if (!t->gvfs || !parts) return std::nullopt;
  // A look into GVfs's folder, which waits while a share GVfs serves hangs.
  auto shown = calls_.ask<std::optional<HostVolume>>(
      options_.gvfs_folder, "share " + std::string(share_root),
      [folder = options_.gvfs_folder, device = *t->gvfs, server = parts->first,
       share = parts->second, port = options_.smb_port]() -> OsResult<std::optional<HostVolume>> {
        return gvfs_share_volume(folder, device, server, share, port);
      });
  return shown ? *shown : std::nullopt;
}

OsResult<Mount> HostMachine::mount_for(std::string_view root) {
  if (root.rfind("\\\\", 0) == 0) {
    auto share = share_volume(root);
    if (!share) return fail(OsError{win::kBadNetPath});
    return mount_of(*share);
  }
  // A letter whose volume is unplugged is no drive at all, never another volume.
  auto v = volume(root);
  if (!v) return fail(OsError{win::kPathNotFound});
  Mount m = mount_of(*v);
  if (v->letter == 'C') {
    // The whole host tree is this PC's own; only other volumes are held to their folder.
    m.host = "";
    m.contained = false;
    m.device = 0;
    m.shared = true;
  }
  return m;
}

bool HostMachine::is_other_volume(const std::string& host) {
  auto find = [&](const Table& t) -> const MountEntry* {
    auto it = std::lower_bound(
        t.mounts.begin(), t.mounts.end(), host,
        [](const MountEntry& m, const std::string& h) { return m.mount_point < h; });
    return it != t.mounts.end() && it->mount_point == host ? &*it : nullptr;
  };
  auto t = table();
  const MountEntry* m = find(*t);
  // Asked where the device changes: a mount newer than the table is read at once.
  if (!m) m = find(*(t = table(true)));
  return m && is_other_volume_mount(*m, is_block_device(m->source), options_.drive_folders);
}

uint32_t HostMachine::logical_drives() {
  uint32_t mask = 1u << ('C' - 'A');
  // Held for the whole loop: another thread may put a newer table in its place meanwhile.
  auto t = table();
  for (const auto& v : t->drives) {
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
  return v->label;
}

std::optional<std::string> HostMachine::volume_identity(std::string_view path) {
  auto v = volume(path);
  if (!v || v->identity.empty()) return std::nullopt;
  return v->identity;
}

void HostMachine::keep_letter(const std::optional<std::string>& identity) {
  std::lock_guard lock(mu_);
  kept_letter_ = identity;
}

std::string HostMachine::windows_path(std::string_view host) {
  std::string best_root = "C:\\";
  std::string_view rest = host;
  size_t best_len = 0;
  auto t = table();
  const HostVolume* best = &t->system;
  for (const auto& v : t->drives) {
    std::string root = root_of(v);
    if (!root.empty() && (host == v.mount_point || host_path_below(host, v.mount_point)) &&
        v.mount_point.size() > best_len) {
      best_len = v.mount_point.size();
      best_root = std::move(root);
      rest = host.substr(v.mount_point.size());
      best = &v;
    }
  }
  // GVfs lists a share it has just mounted a moment after the share's folder can be used.
  std::optional<HostVolume> unlisted;
  if (t->gvfs && best_len <= options_.gvfs_folder.size()) {
    unlisted = gvfs_share_volume_holding(options_.gvfs_folder, *t->gvfs, host);
    if (unlisted) {
      best_root = root_of(*unlisted);
      rest = host.substr(unlisted->mount_point.size());
      best = &*unlisted;
    }
  }
  // Each host name in its Windows form, as the drive's listings give it; "." and ".." are
  // steps of the path, no names.
  const bool windows_names = mount_of(*best).windows_names_only;
  std::string out = best_root;
  for (size_t start = 0; start < rest.size();) {
    size_t slash = std::min(rest.find('/', start), rest.size());
    std::string_view part = rest.substr(start, slash - start);
    if (part == "." || part == "..") {
      out = join_path(out, part);
    } else if (!part.empty()) {
      out = join_path(out, listed_name(part, windows_names));
    }
    start = slash + 1;
  }
  return out;
}

std::optional<std::string> HostMachine::known_folder(KnownFolder folder) {
  return windows_path(known_folder_host(folder));
}

const std::vector<std::string>& HostMachine::left_out_folders() {
  std::call_once(left_out_once_, [this] {
    for (const auto& host : left_out_folders_host())
      left_out_.push_back(to_lower(windows_path(host)));
  });
  return left_out_;
}

std::vector<ShownRoot> HostMachine::shown_roots() {
  table();
  std::vector<ShownRoot> roots{{"C:\\", "/"}};
  {
    std::lock_guard lock(mu_);
    for (const auto& [letter, shown] : last_shown_) {
      roots.push_back({std::string(1, letter) + ":\\", shown});
    }
  }
  std::string user = env("USERNAME").value_or("");
  roots.push_back({std::string(kAnyDriveRoot), shown_host_folder("/media/" + user)});
  return sorted_roots(std::move(roots));
}

std::optional<std::string> HostMachine::env(std::string_view name) {
  // Windows names its variables without regard to case; the few the program reads that
  // Linux does not have are made from what Linux has.
  std::string key = ascii_lower(name);
  if (key == "systemdrive") return "C:";
  if (key == "username") {
    if (const char* u = std::getenv("USER"); u && *u) return utf8_lossy(u);
    if (auto entry = user_entry(); entry && !entry->name.empty()) return utf8_lossy(entry->name);
    return std::nullopt;
  }
  if (key == "computername") {
    char host[256] = {};
    if (::gethostname(host, sizeof(host) - 1) != 0 || !*host) return std::nullopt;
    return to_upper(utf8_lossy(host));
  }
  if (key == "userprofile") return known_folder(KnownFolder::kProfile);
  if (key == "appdata") return known_folder(KnownFolder::kRoamingAppData);
  if (key == "localappdata") return known_folder(KnownFolder::kLocalAppData);
  const char* v = std::getenv(std::string(name).c_str());
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<RegValue> HostMachine::read_registry(std::string_view, std::string_view) {
  return std::nullopt;  // Linux has no registry: every value reads as not found
}

// The Linux daemon serving Apple's protocol also drives the phones' USB link, so its socket
// stands for both the service and the driver.
bool HostMachine::usbmuxd_present() const {
  constexpr std::string_view kUnix = "unix:";
  if (!options_.usbmuxd_address.starts_with(kUnix)) return true;
  struct stat st {};
  std::string socket = options_.usbmuxd_address.substr(kUnix.size());
  return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string HostMachine::apple_service_address() {
  if (usbmuxd_present()) return options_.usbmuxd_address;
  return Machine::apple_service_address();
}

bool HostMachine::apple_driver_present() { return usbmuxd_present(); }

std::optional<std::vector<std::string>> HostMachine::running_programs() {
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(proc)) {
    std::string_view pid = ent->d_name;
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
    std::string base = "/proc/" + std::string(pid);
    char exe[PATH_MAX];
    ssize_t n = ::readlink((base + "/exe").c_str(), exe, sizeof(exe) - 1);
    std::string name;
    if (n > 0) {
      name = host_base_name(std::string_view(exe, static_cast<size_t>(n)));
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

uint32_t HostMachine::add_connection(std::string_view share_root,
                                     const std::optional<std::string>& user,
                                     const std::optional<std::string>& password) {
  auto parts = server_and_share(share_root);
  if (!parts) return win::kBadNetPath;
  if (share_volume(share_root, true)) return 0;
  const auto& [server, share] = *parts;
  std::optional<ShareLogin> login =
      user ? ShareLogin{*user, password.value_or("")} : find_share_login(server);
  uint32_t code = mount_smb_share(server, share, options_.smb_port, login);
  if (login) explicit_bzero(login->password.data(), login->password.size());
  if (code != 0) return code;
  return shown_by_gvfs(share_root) ? 0 : win::kNotSupported;
}

bool HostMachine::shown_by_gvfs(std::string_view share_root) {
  auto end = std::chrono::steady_clock::now() + options_.gvfs_show_limit;
  while (true) {
    auto v = share_volume(share_root, true);
    if (v && ::access(v->mount_point.c_str(), F_OK) == 0) return true;
    if (!table()->gvfs || std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool HostMachine::store_credential(std::string_view server, std::string_view user,
                                   std::string_view password) {
  return store_share_login(server, user, password);
}

Result<void> HostMachine::eject(char letter) {
  auto v = volume(std::string(1, letter) + ":\\");
  if (!v || v->letter == 'C' || v->source.rfind("/dev/", 0) != 0) return {};
  // Each step is bounded: a drive that hangs must not hold the caller for ever.
  constexpr int kStepMs = 60'000;
  // The root's handle is let go only once the drive is off: a refused eject leaves the work on it
  // (a backup writing there) the handle it fenced, where a new one would fail its every file.
  // Held, the handle keeps no idle drive busy: only work in flight holds it open.
  if (auto ejected = udisks_eject(v->source, kStepMs); !ejected) return ejected;
  release_root(std::string(1, letter) + ":\\");
  std::lock_guard lock(mu_);
  // The drive list is read afresh on the next look, whatever reads are on their way.
  read_at_ = {};
  stale_before_ = std::chrono::steady_clock::now();
  return {};
}

std::optional<HostVolume> HostMachine::volume_of(std::string_view path) {
  std::string root = path_root(path);
  if (root.rfind("\\\\", 0) == 0) return share_volume(root);
  if (root.empty()) return std::nullopt;
  return volume(root);
}

std::string HostMachine::volume_key(const std::string& host) {
  auto t = table();
  std::string key = "/";
  for (const auto& m : t->mounts) {
    if ((host == m.mount_point || host_path_below(host, m.mount_point)) &&
        m.mount_point.size() > key.size()) {
      key = m.mount_point;
    }
  }
  return key;
}

OsResult<DiskSpace> HostMachine::bounded_space(const HostVolume& v, const std::string& host) {
  bool network = v.type == DriveType::kRemote;
  // C: is the whole host tree, other volumes mounted in it included.
  dev_t device = v.letter == 'C' ? 0 : v.device;
  return calls_.ask<DiskSpace>(volume_key(host), host, [host, network, device] {
    return statvfs_space(host, network, device);
  });
}

OsResult<DiskSpace> HostMachine::disk_space(std::string_view path) {
  auto v = volume_of(path);
  if (!v) return MappedMachine::disk_space(path);
  // Read by its name as given, on a thread that may hang with the volume.
  std::vector<std::string_view> parts;
  for (auto c : path_components(path)) {
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (c != ".") {
      parts.push_back(c);
    }
  }
  std::string host = v->mount_point == "/" ? "" : v->mount_point;
  for (auto c : parts) (host += '/') += c;
  if (host.empty()) host = "/";
  auto space = bounded_space(*v, host);
  if (!space && (is_gone(space.error().code) || space.error().code == win::kNotSameDevice)) {
    // The volume answers, but the name may differ from the stored one in letter case, or lead
    // elsewhere: found as every other call finds it.
    return MappedMachine::disk_space(path);
  }
  return space;
}

bool HostMachine::volume_reachable(std::string_view path) {
  refresh_mounts();
  // Asked first on a thread of its own: the look below may wait on the volume for ever.
  if (auto v = volume_of(path)) {
    auto answer = bounded_space(*v, v->mount_point);
    if (!answer && answer.error().code == win::kSemTimeout) return false;
  }
  return MappedMachine::volume_reachable(path);
}

VolumeCalls::Activity HostMachine::activity_of(const std::string& volume) {
  auto t = table();
  const MountEntry* m = mount_holding(t->mounts, volume);
  std::string file = m ? block_stat_file(*m) : std::string();
  if (file.empty()) return {};
  return [file] { return read_activity(file); };
}

std::string HostMachine::device_stat_file(std::string_view path) {
  auto v = volume_of(path);
  if (!v || v->type == DriveType::kRemote) return {};
  // Found by name in the mount table, never by a look at the volume.
  std::string host = v->mount_point == "/" ? "" : v->mount_point;
  for (auto c : path_components(path)) {
    if (c != "." && c != "..") (host += '/') += c;
  }
  if (host.empty()) host = "/";
  auto t = table();
  const MountEntry* m = mount_holding(t->mounts, host);
  return m ? block_stat_file(*m) : std::string();
}

std::optional<uint64_t> HostMachine::volume_activity(std::string_view path) {
  return read_activity(device_stat_file(path));
}

std::optional<bool> HostMachine::volume_holds_requests(std::string_view path) {
  auto stat = read_device_stat(device_stat_file(path));
  if (!stat) return std::nullopt;
  return stat->in_flight > 0;
}

OsResult<MappedMachine::OpenRoot> HostMachine::open_root(const Mount& mount) {
  // The whole host tree (C:) is opened at "/", which answers while this program runs at all;
  // it is opened for most calls on C:, so it is spared a thread of its own.
  if (mount.host.empty()) return open_root_folder(mount.host);
  return calls_.ask<OpenRoot>(volume_key(mount.host), "root " + mount.host,
                              [host = mount.host] { return open_root_folder(host); });
}

OsResult<struct stat> HostMachine::look_at(int dir, const Mount& mount) {
  if (mount.host.empty()) return MappedMachine::look_at(dir, mount);
  // A handle of the look's own, closed with the last copy of the call, whenever that is.
  auto own = std::make_shared<HostFd>(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (own->get() < 0) return fail(OsError{windows_code_for_errno(errno, mount.network)});
  return calls_.ask<struct stat>(
      volume_key(mount.host), "look " + std::to_string(own->get()),
      [ own, network = mount.network ]() -> OsResult<struct stat> {
        struct stat st;
        if (::fstat(own->get(), &st) != 0) {
          return fail(OsError{windows_code_for_errno(errno, network)});
        }
        return st;
      });
}

void HostMachine::shell_open(std::string_view target) {
  std::string arg(target);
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
    if (auto host = host_path(*start)) argv.push_back("--filename=" + *host + "/");
  }
  auto result = run_program(argv, true);
  if (!result || result->exit_code != 0) return std::nullopt;
  std::string chosen = result->output;
  while (!chosen.empty() && (chosen.back() == '\n' || chosen.back() == '\r')) chosen.pop_back();
  if (chosen.empty() || chosen[0] != '/') return std::nullopt;
  return windows_path(chosen);
}

IphoneLink HostMachine::iphone_link() const {
  return {options_.usbmuxd_address, options_.iphone_step_limit, options_.usb_devices_folder};
}

DeviceResult<std::vector<std::string>> HostMachine::portable_device_ids() {
  auto mtp = mtp_phone_ids(options_.usb_devices_folder);
  auto iphones = iphone_ids(iphone_link());
  // One side failing still leaves the phones the other finds.
  if (!mtp && !iphones) return mtp;
  std::vector<std::string> ids = mtp ? std::move(*mtp) : std::vector<std::string>{};
  // An iPhone libmtp happened to find is listed once, by the daemon.
  std::erase_if(ids, [](const std::string& id) { return is_iphone_id(id); });
  if (iphones) ids.insert(ids.end(), iphones->begin(), iphones->end());
  return ids;
}

DeviceFacts HostMachine::portable_device_facts(std::string_view id) {
  if (is_iphone_id(id)) return iphone_device_facts(id, iphone_link());
  return mtp_phone_facts(id, options_.usb_devices_folder);
}

DeviceResult<std::unique_ptr<PortableDevice>> HostMachine::open_portable_device(
    std::string_view id) {
  if (is_iphone_id(id)) return open_iphone(id, iphone_link());
  return open_mtp_phone(id, options_.usb_devices_folder);
}

std::vector<std::string> HostMachine::usb_device_ids() {
  return platform::usb_device_ids(options_.usb_devices_folder);
}

}  // namespace hv::platform
