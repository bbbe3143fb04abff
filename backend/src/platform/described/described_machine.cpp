/*
 * Plays a whole Windows or Linux PC from a JSON description: drives and shares become host
 * folders, while registry values, environment, programs and phones are answered from the
 * description. read_parts checks and builds everything before it is installed, so a malformed
 * description fails create and leaves a running machine as it was. Queries that must see an edited
 * file call maybe_reload first, and only then take mu_, because maybe_reload takes mu_ itself.
 * What the program does to the machine, such as ejecting drives, opening targets or storing
 * logins, is recorded for later reading.
 */
#include "platform/described/described_machine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/clock.h"
#include "platform/pacer.h"
#include "util/unicode.h"
#include "util/win_path.h"

namespace hv::platform {
namespace {

using nlohmann::json;

// Asks statx for a mount id that is never handed out again (kernels from 6.8).
constexpr unsigned kMountIdUnique = 0x4000;

// Makes the folder if it is missing and returns its real path. The error of create_directories is
// dropped because realpath decides whether the path can be used. With base "/t/pc", the text "c"
// gives "/t/pc/c"; an absolute text ignores the base. Resolved paths matter later, as
// is_other_volume compares them as plain text.
Result<std::string> host_folder(const std::string& base_dir, const std::string& text) {
  std::filesystem::path p = text;
  if (p.is_relative()) p = std::filesystem::path(base_dir) / p;
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  char real[PATH_MAX];
  if (!::realpath(p.c_str(), real)) return fail("host folder " + p.string() + " cannot be used");
  return std::string(real);
}

// A missing member and one that is not a string both count as absent, so a query never throws
// here.
std::optional<std::string> text_member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The member names a description uses under "known_folders". A folder with no row here is answered
// as unknown by known_folder.
constexpr std::pair<KnownFolder, const char*> kKnownFolderNames[] = {
    {KnownFolder::kProfile, "Profile"},
    {KnownFolder::kDesktop, "Desktop"},
    {KnownFolder::kDocuments, "Documents"},
    {KnownFolder::kPictures, "Pictures"},
    {KnownFolder::kMusic, "Music"},
    {KnownFolder::kVideos, "Videos"},
    {KnownFolder::kDownloads, "Downloads"},
    {KnownFolder::kRoamingAppData, "RoamingAppData"},
    {KnownFolder::kLocalAppData, "LocalAppData"},
};

// A file whose writes take as long as the machine's copy rate says.
class PacedFile final : public File {
 public:
  // The rate is shared with the machine, not copied: a number stored by a reload is visible to
  // files already open, and the shared pointer keeps it alive even if a file outlives the machine.
  PacedFile(std::unique_ptr<File> file, std::shared_ptr<const std::atomic<uint64_t>> rate)
      : file_(std::move(file)), pacer_(std::move(rate)) {}

  OsResult<size_t> read(char* buf, size_t n) override { return file_->read(buf, n); }
  OsResult<void> write(const char* buf, size_t n) override {
    auto written = file_->write(buf, n);
    // Only a successful write counts toward the pace; a failed one hands its error on at once.
    if (written) pacer_.moved(n);
    return written;
  }
  OsResult<uint64_t> last_write() override { return file_->last_write(); }
  OsResult<void> set_last_write(uint64_t file_time) override {
    return file_->set_last_write(file_time);
  }
  OsResult<void> close() override { return file_->close(); }
  OsResult<bool> set_permissions(uint32_t bits) override { return file_->set_permissions(bits); }
  void name_follows(std::string_view name) override { file_->name_follows(name); }
  void took_name() override { file_->took_name(); }
  OsResult<bool> hold_lock() override { return file_->hold_lock(); }
  // Bytes moved inside the system pass no write to pace: allowed only while no rate is set.
  File& copy_target() override { return pacer_.active() ? *this : file_->copy_target(); }

 private:
  std::unique_ptr<File> file_;
  Pacer pacer_;
};

}  // namespace

// Fills a local Parts and touches no machine, so create and maybe_reload can drop a bad
// description whole. Required members are read with at(), optional ones with value() and a
// default; a missing required member or a wrong type throws, and the catch below turns that into a
// failure with a message.
Result<DescribedMachine::Parts> DescribedMachine::read_parts(const json& d,
                                                             const std::string& base_dir) {
  if (!d.is_object()) return fail("the machine description must be a JSON object");
  Parts parts;
  parts.description = d;
  try {
    for (const auto& drive : d.value("drives", json::array())) {
      std::string letter = drive.at("letter").get<std::string>();
      // The cast matters: a byte above 127 may be a negative char, which isalpha must not be
      // given.
      if (letter.size() != 1 || !std::isalpha(static_cast<unsigned char>(letter[0]))) {
        return fail("drive letter \"" + letter + "\" is not one letter");
      }
      Volume v;
      // Stored in upper case, so "d" becomes "D:\". logical_drives relies on this when it
      // subtracts 'A' from the letter.
      v.root = std::string(1, static_cast<char>(std::toupper(letter[0]))) + ":\\";
      auto type = enum_named<DriveType>(drive.value("kind", "fixed"));
      if (!type) return fail("drive " + letter + ": unknown kind");
      v.type = *type;
      v.label = drive.value("label", "");
      // Without an "id" the identity stays unset, so volume_identity answers nothing instead of an
      // empty text.
      if (drive.contains("id")) v.identity = drive["id"].get<std::string>();
      if (drive.contains("mount")) {
        v.mount_folder = drive["mount"].get<std::string>();
        if (!v.mount_folder->starts_with('/'))
          return fail("drive " + letter + ": mount is no Linux folder");
      }
      auto host = host_folder(base_dir, drive.at("host").get<std::string>());
      if (!host) return fail(host.error());
      v.mount.host = *host;
      v.mount.present = drive.value("present", true);
      v.mount.read_only = drive.value("read_only", false);
      v.mount.case_sensitive = drive.value("case_sensitive", false);
      v.mount.windows_names_only = drive.value("windows_names", false);
      v.mount.fat_times = drive.value("fat_times", false);
      v.mount.keeps_modes = drive.value("keeps_modes", true);
      v.mount.network = v.type == DriveType::kRemote;
      // As on the host machine, C: is the system's drive, shared with every program.
      v.mount.shared = v.root == "C:\\";
      v.mount.journals_in_order = drive.value("journals_in_order", false);
      v.stays_on_eject = drive.value("stays", false);
      if (drive.contains("total")) v.mount.total = drive["total"].get<uint64_t>();
      if (drive.contains("free")) v.mount.free = drive["free"].get<uint64_t>();
      parts.volumes.push_back(std::move(v));
    }
    for (const auto& share : d.value("shares", json::array())) {
      Volume v;
      // Trailing separators are cut here and again in add_connection, so a share is found whether
      // or not the caller's root ends in one.
      v.root = trim_trailing_seps(backslashes(share.at("root").get<std::string>()));
      // Being absolute is not enough: "D:\x" is absolute too, but a share must start with two
      // backslashes.
      if (!is_absolute_path(v.root) || v.root.rfind("\\\\", 0) != 0) {
        return fail("share root " + v.root + " is not \\\\server\\share");
      }
      v.type = DriveType::kRemote;
      v.mount.network = true;
      auto host = host_folder(base_dir, share.at("host").get<std::string>());
      if (!host) return fail(host.error());
      v.mount.host = *host;
      v.mount.present = share.value("present", true);
      v.mount.read_only = share.value("read_only", false);
      v.mount.case_sensitive = share.value("case_sensitive", false);
      v.mount.keeps_modes = share.value("keeps_modes", true);
      // When set, add_connection answers with this code for a present share and checks no login.
      if (share.contains("connect_code")) v.connect_code = share["connect_code"].get<uint32_t>();
      // A share that lists no login is open to anyone. With one or more, mount_for refuses it
      // until add_connection has marked it connected.
      for (const auto& login : share.value("logins", json::array())) {
        v.logins.push_back(
            {login.at("user").get<std::string>(), login.at("password").get<std::string>()});
      }
      parts.volumes.push_back(std::move(v));
    }
    for (const auto& f : d.value("faults", json::array())) {
      parts.faults.push_back({f.at("path").get<std::string>(), f.at("op").get<std::string>(),
                              f.at("code").get<uint32_t>(), f.value("after", uint64_t{0})});
    }
    parts.copy_rate = d.value("copy_bytes_per_second", uint64_t{0});
    // Checked here although Parts does not hold it: system() later reads the text straight from
    // the description, outside any catch, and relies on it being a string.
    if (d.contains("system") && !enum_named<SystemKind>(d["system"].get<std::string>())) {
      return fail("the machine description's \"system\" is neither \"windows\" nor \"linux\"");
    }
  } catch (const json::exception& e) {
    return fail(std::string("the machine description is malformed: ") + e.what());
  }
  auto phones = read_phones(d, base_dir);
  if (!phones) return fail(phones.error());
  parts.phones = std::move(*phones);
  return parts;
}

// Needs no lock, since no other thread can know the new machine yet. A machine made by this call
// alone has no file_, so maybe_reload leaves it as it is.
Result<std::unique_ptr<DescribedMachine>> DescribedMachine::create(const json& d,
                                                                   const std::string& base_dir) {
  auto parts = read_parts(d, base_dir);
  if (!parts) return fail(parts.error());
  auto m = std::unique_ptr<DescribedMachine>(new DescribedMachine());
  m->description_ = std::move(parts->description);
  m->volumes_ = std::move(parts->volumes);
  m->faults_ = std::move(parts->faults);
  // Mirrors whether faults_ holds anything, so fault() can return without taking the lock on a
  // machine with no faults. It must be set wherever faults_ is replaced.
  m->has_faults_ = !m->faults_.empty();
  m->copy_rate_->store(parts->copy_rate);
  m->phones_.replace(std::move(parts->phones));
  return m;
}

namespace {

Result<json> read_description(const std::string& host_file) {
  std::ifstream in(host_file, std::ios::binary);
  if (!in) return fail("cannot read the machine description " + host_file);
  std::stringstream ss;
  ss << in.rdbuf();
  // Parsing with exceptions turned off: bad JSON, such as a file caught half-written, comes back
  // as a discarded value and becomes an ordinary failure.
  json d = json::parse(ss.str(), nullptr, false);
  if (d.is_discarded()) return fail("the machine description " + host_file + " is not JSON");
  return d;
}

// Relative host folders count from the description's own folder, not from the working directory:
// "/t/pc/m.json" gives "/t/pc".
std::string folder_of(const std::string& host_file) {
  return std::filesystem::absolute(host_file).parent_path().string();
}

}  // namespace

Result<std::unique_ptr<DescribedMachine>> DescribedMachine::from_file(
    const std::string& host_file) {
  // Taken before the file is read. If an edit lands between the two, the older stamp is kept and
  // the next look sees a difference and reads again; a stamp taken afterwards would hide that
  // edit.
  std::optional<FileStamp> stamp = stamp_of(host_file);
  auto d = read_description(host_file);
  if (!d) return fail(d.error());
  auto m = create(*d, folder_of(host_file));
  if (!m) return fail(m.error());
  (*m)->file_ = host_file;
  (*m)->stamp_ = stamp;
  (*m)->looked_at_ns_ = std::chrono::steady_clock::now().time_since_epoch().count();
  return m;
}

// Device and inode tell a file swapped in by a rename, time and size one edited in place. The time
// is joined into nanoseconds: 2 s and 5 ns give 2'000'000'005. No stamp means the file cannot be
// looked at, and maybe_reload then keeps what it has.
std::optional<DescribedMachine::FileStamp> DescribedMachine::stamp_of(
    const std::string& host_file) {
  struct stat st;
  if (::stat(host_file.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino,
                   int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                   int64_t{st.st_size}};
}

// Takes in an edited description file, looking at it at most once in 50 ms: after a look at 1000
// ms, a call at 1040 ms returns at once and one at 1050 ms looks again. On any failure the old
// description stays in force, and the caller is not told.
void DescribedMachine::maybe_reload() {
  if (file_.empty()) return;
  int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t last = looked_at_ns_.load();
  if (now - last < std::chrono::nanoseconds(std::chrono::milliseconds(50)).count()) return;
  // Only the thread that moves looked_at_ns_ forward goes on. The others answer from the
  // description as it stands and do not wait for the reload.
  if (!looked_at_ns_.compare_exchange_strong(last, now)) return;  // another thread looks
  std::optional<FileStamp> stamp = stamp_of(file_);
  {
    std::lock_guard lock(mu_);
    if (!stamp || stamp == stamp_) return;
    // Stored before the file is read, so a malformed description is tried once and not at every
    // look; it is read again when the file next changes.
    stamp_ = stamp;
  }
  // Reading, parsing and making host folders touch the disk, so they run without mu_ and other
  // queries go on meanwhile.
  auto d = read_description(file_);
  if (!d) return;
  auto parts = read_parts(*d, folder_of(file_));
  if (!parts) return;
  std::lock_guard lock(mu_);
  // The session's share connections outlive the new description, as they would on a PC.
  for (Volume& v : parts->volumes) {
    // This must run before volumes_ is replaced below, as find_volume still searches the old list.
    // Nothing else is carried over: an ejected drive is again as the description says, and fault
    // counters start afresh.
    if (const Volume* old = find_volume(v.root)) v.connected_as = old->connected_as;
  }
  description_ = std::move(parts->description);
  volumes_ = std::move(parts->volumes);
  faults_ = std::move(parts->faults);
  has_faults_ = !faults_.empty();
  copy_rate_->store(parts->copy_rate);
  phones_.replace(std::move(parts->phones));
}

// Wraps the file even while no rate is set, so that one set by a later reload can still apply to
// it.
std::unique_ptr<File> DescribedMachine::wrap_created(std::unique_ptr<File> file) {
  return std::make_unique<PacedFile>(std::move(file), copy_rate_);
}

json DescribedMachine::description() {
  maybe_reload();
  std::lock_guard lock(mu_);
  return description_;
}

UpdateServer DescribedMachine::update_server() {
  // Works on its own copy, so the iterator stays valid while another thread reloads the
  // description.
  json all = description();
  auto it = all.find("updates");
  UpdateServer server;
  if (it == all.end() || !it->is_object()) {
    server.kind = UpdateServer::Kind::kNone;
    return server;
  }
  auto text = [&](const char* key) {
    auto member = it->find(key);
    return member != it->end() && member->is_string() ? member->get<std::string>() : "";
  };
  server.kind = UpdateServer::Kind::kNamed;
  server.base = text("base");
  server.ca_file = text("ca_file");
  server.public_key = text("public_key");
  return server;
}

// The caller must hold mu_, and may use the pointer only while it does: a reload replaces volumes_
// and frees what it points to. Null when no volume has this root.
DescribedMachine::Volume* DescribedMachine::find_volume(std::string_view root) {
  for (auto& v : volumes_) {
    if (same_path(v.root, root)) return &v;
  }
  return nullptr;
}

// Copies the volume's mount under mu_, then looks at the host folder without the lock, so a slow
// disk does not hold up other queries. An unknown network root fails with kBadNetPath, any other
// unknown root with kPathNotFound.
OsResult<Mount> DescribedMachine::mount_for(std::string_view root) {
  maybe_reload();
  Mount m;
  uint64_t mount_id = 0;
  {
    std::lock_guard lock(mu_);
    Volume* v = find_volume(root);
    if (!v) {
      bool unc = root.rfind("\\\\", 0) == 0;
      return fail(OsError{unc ? win::kBadNetPath : win::kPathNotFound});
    }
    // A share that asks for a login is closed until this session connects to it.
    if (!v->logins.empty() && !v->connected_as && v->mount.present) {
      return fail(OsError{win::kAccessDenied});
    }
    // An absent share named by its network root fails here, like a server out of reach. An absent
    // drive is no error: it goes on and comes back with present false.
    if (v->type == DriveType::kRemote && !v->mount.present && root.rfind("\\\\", 0) == 0) {
      return fail(OsError{win::kBadNetPath});
    }
    m = v->mount;
    mount_id = v->mount_id;
  }
  // A drive whose host folder is a mount point is that volume: its device is taken when first
  // seen there. Once the folder is no longer that volume's root (unmounted, or another volume
  // in its place) the drive is not present.
  std::optional<VolumeLook> seen = look_at(m.host);
  // Device 0 means that no volume has been taken for this drive yet.
  if (m.device == 0) {
    // A plain folder is no mount root and never gets a device, so it keeps the presence it was
    // given and is looked at again on the next call.
    if (seen && seen->mount_root) {
      std::lock_guard lock(mu_);
      // The lock was let go for the look, so the volume is searched for again: a reload may have
      // replaced the list, or another thread may have taken the device first, and then its values
      // stay.
      if (Volume* v = find_volume(root); v && v->mount.device == 0) {
        v->mount.device = seen->device;
        v->mount_id = seen->mount_id;
      }
      m.device = seen->device;
    }
    return m;
  }
  // The same device under another mount id is a later mount: device 8:17 taken with id 40 and now
  // seen with id 41 makes the drive absent. It stays so until set_present or replace_volume clears
  // both numbers, or a reload builds the volume anew.
  if (!seen || !seen->mount_root || seen->device != m.device || seen->mount_id != mount_id) {
    m.present = false;
  }
  return m;
}

// Null when the host path cannot be looked at. A mount id of 0 means that the kernel reported
// none; two such looks compare equal, so the device alone then decides in mount_for.
std::optional<DescribedMachine::VolumeLook> DescribedMachine::look_at(const std::string& host) {
  struct statx sx;
  if (::statx(AT_FDCWD, host.c_str(), 0, STATX_BASIC_STATS | STATX_MNT_ID | kMountIdUnique, &sx) !=
      0) {
    return std::nullopt;
  }
  VolumeLook look;
  // The mask tells whether the kernel reports this attribute at all. Where it does not, the folder
  // is treated as a plain one.
  look.mount_root = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
                    (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  look.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  // A device id is handed out again once its volume is gone; the mount's own id tells a
  // later mount apart.
  look.mount_id = (sx.stx_mask & (STATX_MNT_ID | kMountIdUnique)) ? sx.stx_mnt_id : 0;
  return look;
}

// Compares exact text, so the caller must pass a resolved path, as host_folder stores them.
bool DescribedMachine::is_other_volume(const std::string& host) {
  std::lock_guard lock(mu_);
  for (const auto& v : volumes_) {
    if (v.mount.host == host) return true;
  }
  return false;
}

// Gives the error code planned for this operation on this path, if any. With "after" at 2, the
// first two matching calls lower it to 1 and 0 and pass, and the third and later ones get the
// code. A fault still counting down does not end the search, so another entry for the same path
// may answer.
std::optional<uint32_t> DescribedMachine::fault(std::string_view path, std::string_view op) {
  if (!has_faults_.load()) return std::nullopt;
  std::lock_guard lock(mu_);
  for (auto& f : faults_) {
    if (f.op != op || !same_path(f.path, path)) continue;
    if (f.after > 0) {
      --f.after;
      continue;
    }
    return f.code;
  }
  return std::nullopt;
}

// Bit 0 stands for A:, so drives C: and E: give 4 + 16 = 20. Shares have no letter and are left
// out. Absent drives keep their bit; volume_label is what answers kNotReady for them.
uint32_t DescribedMachine::logical_drives() {
  maybe_reload();
  std::lock_guard lock(mu_);
  uint32_t mask = 0;
  for (const auto& v : volumes_) {
    if (v.root.size() == 3 && v.root[1] == ':') mask |= 1u << (v.root[0] - 'A');
  }
  return mask;
}

DriveType DescribedMachine::drive_type(std::string_view root) {
  maybe_reload();
  std::lock_guard lock(mu_);
  const Volume* v = find_volume(path_root(root));
  return v ? v->type : DriveType::kNoRootDir;
}

OsResult<std::string> DescribedMachine::volume_label(std::string_view root) {
  maybe_reload();
  std::lock_guard lock(mu_);
  const Volume* v = find_volume(path_root(root));
  if (!v) return fail(OsError{win::kPathNotFound});
  if (!v->mount.present) return fail(OsError{win::kNotReady});
  return v->label;
}

// An unknown root, an absent volume and one described without an id all give nothing; a caller
// cannot tell them apart.
std::optional<std::string> DescribedMachine::volume_identity(std::string_view path) {
  maybe_reload();
  std::lock_guard lock(mu_);
  const Volume* v = find_volume(path_root(path));
  if (!v || !v->mount.present) return std::nullopt;
  return v->identity;
}

// Names match without regard to ASCII case, as on Windows. A matching member that is not a string
// is passed over.
std::optional<std::string> DescribedMachine::env(std::string_view name) {
  maybe_reload();
  std::lock_guard lock(mu_);
  auto it = description_.find("env");
  if (it == description_.end() || !it->is_object()) return std::nullopt;
  for (const auto& [key, value] : it->items()) {
    if (equals_ascii_ci(key, name) && value.is_string()) return value.get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string> DescribedMachine::known_folder(KnownFolder folder) {
  maybe_reload();
  std::lock_guard lock(mu_);
  auto it = description_.find("known_folders");
  if (it == description_.end() || !it->is_object()) return std::nullopt;
  for (const auto& [id, name] : kKnownFolderNames) {
    if (id == folder) return text_member(*it, name);
  }
  return std::nullopt;
}

// The description names a registry value by key and value name joined into one path, compared as
// paths are. A plain string is a text value, a bare unsigned number a DWORD, and an object gives
// "type" and "value". A type that does not fit its value, such as "dword" with a string, reads as
// if the value did not exist.
std::optional<RegValue> DescribedMachine::read_registry(std::string_view key,
                                                        std::string_view value_name) {
  maybe_reload();
  std::lock_guard lock(mu_);
  auto it = description_.find("registry");
  if (it == description_.end() || !it->is_object()) return std::nullopt;
  std::string want = join_path(key, value_name);
  for (const auto& [name, value] : it->items()) {
    if (!same_path(name, want)) continue;
    RegValue out;
    if (value.is_string()) {
      out.text = value.get<std::string>();
    } else if (value.is_number_unsigned()) {
      out.kind = RegValue::Kind::kDword;
      out.number = value.get<uint64_t>();
    } else if (value.is_object()) {
      std::string type = value.value("type", "sz");
      // The const operator[] must not be asked for a missing key, hence the check. The null used
      // instead fits no type below, and the reference keeps that temporary alive.
      const json& v = value.contains("value") ? value["value"] : json();
      if (type == "expand_sz" && v.is_string()) {
        out.kind = RegValue::Kind::kExpandString;
        out.text = v.get<std::string>();
      } else if (type == "sz" && v.is_string()) {
        out.text = v.get<std::string>();
      } else if ((type == "dword" || type == "qword") && v.is_number_unsigned()) {
        out.kind = type == "dword" ? RegValue::Kind::kDword : RegValue::Kind::kQword;
        out.number = v.get<uint64_t>();
      } else {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace hv::platform

namespace hv::platform {
namespace {

// "nas" of "\\nas\Backups"; empty for anything that is not a network path.
std::string server_of(std::string_view root) {
  if (root.rfind("\\\\", 0) != 0) return {};
  auto parts = path_components(root.substr(2));
  return parts.empty() ? std::string{} : std::string(parts[0]);
}

}  // namespace

// A description without "programs" means a known, empty list, which differs from the nullopt
// below. Entries that are not strings are skipped.
std::optional<std::vector<std::string>> DescribedMachine::running_programs() {
  maybe_reload();
  std::lock_guard lock(mu_);
  auto it = description_.find("programs");
  if (it == description_.end()) return std::vector<std::string>{};
  if (!it->is_array()) return std::nullopt;  // stands for a process list that cannot be taken
  std::vector<std::string> names;
  for (const auto& p : *it) {
    if (p.is_string()) names.push_back(p.get<std::string>());
  }
  return names;
}

std::string DescribedMachine::machine_id() {
  if (auto text = described_text("machine_id")) return *text;
  return MappedMachine::machine_id();
}

std::string DescribedMachine::boot_id() {
  if (auto text = described_text("boot_id")) return *text;
  return MappedMachine::boot_id();
}

std::optional<std::string> DescribedMachine::described_text(std::string_view key) {
  maybe_reload();
  std::lock_guard lock(mu_);
  auto it = description_.find(std::string(key));
  if (it == description_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Returns 0 when the login is accepted, else a Windows error code: kAccessDenied when no user was
// given and no stored login fits, kLogonFailure when the given one is wrong. User names ignore
// ASCII case, passwords must match exactly, and a missing password counts as empty. The caller
// holds mu_.
uint32_t DescribedMachine::try_login(Volume& share, const std::optional<std::string>& user,
                                     const std::optional<std::string>& password) {
  std::string server = server_of(share.root);
  if (!user) {
    if (share.logins.empty()) return 0;
    // Without a login, Windows offers the one stored for the server, if any.
    for (const auto& c : credentials_) {
      if (!equals_ascii_ci(c.server, server)) continue;
      for (const auto& l : share.logins) {
        if (equals_ascii_ci(l.user, c.user) && l.password == c.password) return 0;
      }
    }
    return win::kAccessDenied;
  }
  if (share.logins.empty()) return 0;
  for (const auto& l : share.logins) {
    if (equals_ascii_ci(l.user, *user) && l.password == password.value_or("")) return 0;
  }
  return win::kLogonFailure;
}

uint32_t DescribedMachine::add_connection(std::string_view share_root,
                                          const std::optional<std::string>& user,
                                          const std::optional<std::string>& password) {
  maybe_reload();
  std::lock_guard lock(mu_);
  Volume* share = find_volume(trim_trailing_seps(share_root));
  // A lettered drive can be of type kRemote too, so the given root must itself be a network path.
  if (!share || share->type != DriveType::kRemote || share_root.rfind("\\\\", 0) != 0) {
    // The server answers when one of its shares is described, else it cannot be found.
    std::string server = server_of(share_root);
    // With only \\nas\Backups described and present, \\nas\Other gives kBadNetName, while
    // \\pc9\Other gives kBadNetPath.
    for (const auto& v : volumes_) {
      if (!server.empty() && equals_ascii_ci(server_of(v.root), server) && v.mount.present) {
        return win::kBadNetName;
      }
    }
    return win::kBadNetPath;
  }
  if (!share->mount.present) return win::kBadNetPath;
  if (share->connect_code) {
    // A forced answer still connects when the code is one Windows connects with.
    if (*share->connect_code == win::kSessionCredentialConflict && !share->connected_as) {
      share->connected_as = "";
    }
    return *share->connect_code;
  }
  // A connected share keeps its user: another name is refused, while the same name, or none, goes
  // on to try_login. A connection made without a user is held as "", so naming one afterwards
  // conflicts as well.
  if (share->connected_as && user && !equals_ascii_ci(*share->connected_as, *user)) {
    return win::kSessionCredentialConflict;
  }
  uint32_t code = try_login(*share, user, password);
  // Only the first success sets the user. Even "" counts as connected, because mount_for asks only
  // whether connected_as is set.
  if (code == 0 && !share->connected_as) share->connected_as = user.value_or("");
  return code;
}

bool DescribedMachine::store_credential(std::string_view server, std::string_view user,
                                        std::string_view password) {
  maybe_reload();
  std::lock_guard lock(mu_);
  // "keyring": false describes a PC that cannot store logins; nothing is changed then.
  if (auto it = description_.find("keyring");
      it != description_.end() && it->is_boolean() && !it->get<bool>()) {
    return false;
  }
  // One login is kept for each server, so a new one replaces the old. try_login offers it when no
  // user is given.
  std::erase_if(credentials_,
                [&](const Credential& c) { return equals_ascii_ci(c.server, server); });
  credentials_.push_back({std::string(server), std::string(user), std::string(password)});
  return true;
}

Result<void> DescribedMachine::eject(char letter) {
  std::lock_guard lock(mu_);
  // Recorded before the drive is looked up, so ejected() also lists a letter that is unknown or a
  // drive that stays.
  ejected_.push_back(letter);
  if (Volume* v = find_volume(std::string(1, letter) + ":\\"); v && !v->stays_on_eject) {
    v->mount.present = false;
  }
  return {};  // as on Windows: whatever happened shows only in whether the drive went
}

// The change lives only in volumes_: a reload of an edited file sets presence from the description
// again.
void DescribedMachine::set_present(char letter, bool present) {
  std::lock_guard lock(mu_);
  Volume* v = find_volume(std::string(1, letter) + ":\\");
  if (!v) return;
  v->mount.present = present;
  // Plugged in again, it may be mounted anew: the volume found there now is the drive's.
  if (present) {
    v->mount.device = 0;
    v->mount_id = 0;
  }
}

void DescribedMachine::replace_volume(char letter, const std::string& host_dir,
                                      std::optional<std::string> identity) {
  // Resolved before the lock is taken, as it touches the disk. With an empty base, a relative
  // folder counts from the working directory. If it cannot be used, the old volume stays.
  auto host = host_folder("", host_dir);
  if (!host) return;
  std::lock_guard lock(mu_);
  Volume* v = find_volume(std::string(1, letter) + ":\\");
  if (!v) return;
  v->mount.host = *host;
  v->mount.present = true;
  // Without clearing these, mount_for would compare the new folder with the old volume and report
  // the drive as absent.
  v->mount.device = 0;
  v->mount_id = 0;
  v->identity = std::move(identity);
}

SystemKind DescribedMachine::system() {
  maybe_reload();
  std::lock_guard lock(mu_);
  auto it = description_.find("system");
  if (it == description_.end()) return SystemKind::kWindows;
  return enum_named<SystemKind>(it->get<std::string>()).value_or(SystemKind::kWindows);
}

// Says where each lettered drive shows in the file tree of a described Linux PC; on Windows the
// list is empty. A "mount" member wins, C: is "/", and the others go under the user's media
// folder. For USERNAME "ann", drive E: labelled "Photos" gives "/media/ann/Photos", and without a
// label "/media/ann/E".
std::vector<ShownRoot> DescribedMachine::shown_roots() {
  if (system() != SystemKind::kLinux) return {};
  // env and system take mu_ themselves, so both are called before the lock below.
  std::string media = "/media/" + env("USERNAME").value_or("user");
  std::vector<ShownRoot> roots;
  {
    std::lock_guard lock(mu_);
    for (const auto& v : volumes_) {
      if (v.root.size() != 3 || v.root[1] != ':') continue;
      std::string folder;
      if (v.mount_folder) {
        folder = *v.mount_folder;
      } else if (v.root[0] == 'C') {
        folder = "/";
      } else {
        folder = media + "/" + (v.label.empty() ? v.root.substr(0, 1) : v.label);
      }
      roots.push_back({v.root, shown_host_folder(folder)});
    }
  }
  roots.push_back({std::string(kAnyDriveRoot), shown_host_folder(media)});
  return sorted_roots(std::move(roots));
}

std::string DescribedMachine::apple_service_address() {
  maybe_reload();
  std::lock_guard lock(mu_);
  auto it = description_.find("apple_service");
  if (it == description_.end() || !it->is_string()) return Machine::apple_service_address();
  return it->get<std::string>();
}

bool DescribedMachine::apple_driver_present() {
  maybe_reload();
  std::lock_guard lock(mu_);
  auto it = description_.find("apple_driver");
  return it != description_.end() && it->is_boolean() && it->get<bool>();
}

// Shows no dialog. The call is recorded first, so dialog_calls() also lists requests that got no
// folder; the answer is the description's "folder_dialog" text.
std::optional<std::string> DescribedMachine::pick_folder(const std::optional<std::string>& title,
                                                         const std::optional<std::string>& start) {
  maybe_reload();
  std::lock_guard lock(mu_);
  dialog_calls_.push_back({title, start});
  auto it = description_.find("folder_dialog");
  if (it == description_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<DescribedMachine::Credential> DescribedMachine::credentials() {
  std::lock_guard lock(mu_);
  return credentials_;
}

std::vector<DescribedMachine::DialogCall> DescribedMachine::dialog_calls() {
  std::lock_guard lock(mu_);
  return dialog_calls_;
}

// Opens nothing on the host; the target is only noted for opened().
void DescribedMachine::shell_open(std::string_view target) {
  std::lock_guard lock(mu_);
  opened_.emplace_back(target);
}

std::vector<std::string> DescribedMachine::opened() {
  std::lock_guard lock(mu_);
  return opened_;
}

std::vector<char> DescribedMachine::ejected() {
  std::lock_guard lock(mu_);
  return ejected_;
}

// Phone queries go straight to phones_ and do not reload: an edited phone list shows once another
// query has called maybe_reload.
DeviceResult<std::vector<std::string>> DescribedMachine::portable_device_ids() {
  return phones_.ids();
}

DeviceFacts DescribedMachine::portable_device_facts(std::string_view id) {
  return phones_.facts(id);
}

DeviceResult<std::unique_ptr<PortableDevice>> DescribedMachine::open_portable_device(
    std::string_view id) {
  return phones_.open(id);
}

std::vector<std::string> DescribedMachine::usb_device_ids() { return phones_.usb_ids(); }

}  // namespace hv::platform
