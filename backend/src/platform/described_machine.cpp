/*
 * Answers a machine's questions about drives, shares, folders, environment and registry from one
 * JSON description. The factory turns drives, shares and faults into lists once and keeps the
 * whole JSON beside them; environment, known folder and registry calls search that JSON anew each
 * time. Volume and fault lookups scan their lists in load order, drives before shares, so the
 * first match wins when two entries share a root.
 */
#include "platform/described_machine.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/unicode.h"
#include "util/win_path.h"

namespace hv::platform {
namespace {

using nlohmann::json;

std::optional<DriveType> drive_type_named(const std::string& kind) {
  if (kind == "fixed") return DriveType::kFixed;
  if (kind == "removable") return DriveType::kRemovable;
  if (kind == "network") return DriveType::kRemote;
  if (kind == "cdrom") return DriveType::kCdrom;
  if (kind == "ramdisk") return DriveType::kRamdisk;
  if (kind == "unknown") return DriveType::kUnknown;
  return std::nullopt;
}

// The error code from create_directories is dropped because realpath decides: it fails when
// nothing exists at the path. The result is absolute with symbolic links resolved, so later use
// does not depend on the working directory.
Result<std::string> host_folder(const std::string& base_dir, const std::string& text) {
  std::filesystem::path p = text;
  if (p.is_relative()) p = std::filesystem::path(base_dir) / p;
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  char real[PATH_MAX];
  if (!::realpath(p.c_str(), real)) return fail("host folder " + p.string() + " cannot be used");
  return std::string(real);
}

std::optional<std::string> text_member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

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

}  // namespace

// Entries are checked while being loaded, and the first bad one ends the load with a reason. The
// half-filled machine is then destroyed with its unique_ptr, so a caller gets a complete machine
// or none.
Result<std::unique_ptr<DescribedMachine>> DescribedMachine::create(const json& d,
                                                                   const std::string& base_dir) {
  if (!d.is_object()) return fail("the machine description must be a JSON object");
  auto m = std::unique_ptr<DescribedMachine>(new DescribedMachine());
  m->description_ = d;
  // at() throws when a required key is missing and get() when a value has the wrong type; both
  // derive from json::exception, so the single handler below turns them into an ordinary failure.
  try {
    for (const auto& drive : d.value("drives", json::array())) {
      std::string letter = drive.at("letter").get<std::string>();
      // The cast matters: isalpha is undefined for negative char values, which bytes of non-ASCII
      // text can be.
      if (letter.size() != 1 || !std::isalpha(static_cast<unsigned char>(letter[0]))) {
        return fail("drive letter \"" + letter + "\" is not one letter");
      }
      Volume v;
      // Letter "c" becomes root "C:\". logical_drives relies on this upper-case, three-character
      // form.
      v.root = std::string(1, static_cast<char>(std::toupper(letter[0]))) + ":\\";
      auto type = drive_type_named(drive.value("kind", "fixed"));
      if (!type) return fail("drive " + letter + ": unknown kind");
      v.type = *type;
      v.label = drive.value("label", "");
      auto host = host_folder(base_dir, drive.at("host").get<std::string>());
      if (!host) return fail(host.error());
      v.mount.host = *host;
      v.mount.present = drive.value("present", true);
      // Without "total" or "free" the mount keeps its own defaults for them.
      if (drive.contains("total")) v.mount.total = drive["total"].get<uint64_t>();
      if (drive.contains("free")) v.mount.free = drive["free"].get<uint64_t>();
      m->volumes_.push_back(std::move(v));
    }
    for (const auto& share : d.value("shares", json::array())) {
      Volume v;
      v.root = trim_trailing_seps(backslashes(share.at("root").get<std::string>()));
      // Being absolute is not enough, since "D:\x" is too; the two leading backslashes keep drive
      // paths out of the shares.
      if (!is_absolute_path(v.root) || v.root.rfind("\\\\", 0) != 0) {
        return fail("share root " + v.root + " is not \\\\server\\share");
      }
      v.type = DriveType::kRemote;
      auto host = host_folder(base_dir, share.at("host").get<std::string>());
      if (!host) return fail(host.error());
      v.mount.host = *host;
      m->volumes_.push_back(std::move(v));
    }
    for (const auto& f : d.value("faults", json::array())) {
      m->faults_.push_back(
          {f.at("path").get<std::string>(), f.at("op").get<std::string>(), f.at("code").get<uint32_t>()});
    }
  } catch (const json::exception& e) {
    return fail(std::string("the machine description is malformed: ") + e.what());
  }
  return m;
}

Result<std::unique_ptr<DescribedMachine>> DescribedMachine::from_file(
    const std::string& host_file) {
  std::ifstream in(host_file, std::ios::binary);
  if (!in) return fail("cannot read the machine description " + host_file);
  std::stringstream ss;
  ss << in.rdbuf();
  // With exceptions turned off, bad JSON comes back as a discarded value instead of a throw.
  json d = json::parse(ss.str(), nullptr, false);
  if (d.is_discarded()) return fail("the machine description " + host_file + " is not JSON");
  // Made absolute first, because a bare file name such as "pc.json" has an empty parent path;
  // relative host folders are thus read from beside the description.
  auto dir = std::filesystem::absolute(host_file).parent_path().string();
  return create(d, dir);
}

const DescribedMachine::Volume* DescribedMachine::find_volume(std::string_view root) const {
  for (const auto& v : volumes_) {
    if (same_path(v.root, root)) return &v;
  }
  return nullptr;
}

// The mount is returned even when its drive is not present; the flag travels inside it. An unknown
// root gets the network error or the plain path error by its leading backslashes.
OsResult<Mount> DescribedMachine::mount_for(std::string_view root) {
  if (const Volume* v = find_volume(root)) return v->mount;
  bool unc = root.rfind("\\\\", 0) == 0;
  return fail(OsError{unc ? win::kBadNetPath : win::kPathNotFound});
}

// The operation must match exactly, while the path is compared by same_path.
std::optional<uint32_t> DescribedMachine::fault(std::string_view path, std::string_view op) {
  for (const auto& f : faults_) {
    if (f.op == op && same_path(f.path, path)) return f.code;
  }
  return std::nullopt;
}

uint32_t DescribedMachine::logical_drives() {
  uint32_t mask = 0;
  for (const auto& v : volumes_) {
    // Bit 0 stands for A, so "C:\" sets bit 2 (value 4). Shares fail the shape test and have no
    // bit; a drive that is not present still has one.
    if (v.root.size() == 3 && v.root[1] == ':') mask |= 1u << (v.root[0] - 'A');
  }
  return mask;
}

DriveType DescribedMachine::drive_type(std::string_view root) {
  const Volume* v = find_volume(path_root(root));
  return v ? v->type : DriveType::kNoRootDir;
}

OsResult<std::string> DescribedMachine::volume_label(std::string_view root) {
  const Volume* v = find_volume(path_root(root));
  if (!v) return fail(OsError{win::kPathNotFound});
  // Checked after the lookup, so a known drive without a medium is told apart from a root that
  // does not exist.
  if (!v->mount.present) return fail(OsError{win::kNotReady});
  return v->label;
}

std::optional<std::string> DescribedMachine::env(std::string_view name) {
  auto it = description_.find("env");
  if (it == description_.end() || !it->is_object()) return std::nullopt;
  for (const auto& [key, value] : it->items()) {
    // A matching name with a non-string value does not end the search; a later key differing only
    // in case can still answer.
    if (equals_ascii_ci(key, name) && value.is_string()) return value.get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string> DescribedMachine::known_folder(KnownFolder folder) {
  auto it = description_.find("known_folders");
  if (it == description_.end() || !it->is_object()) return std::nullopt;
  for (const auto& [id, name] : kKnownFolderNames) {
    if (id == folder) return text_member(*it, name);
  }
  return std::nullopt;
}

std::optional<RegValue> DescribedMachine::read_registry(std::string_view key,
                                                        std::string_view value_name) {
  auto it = description_.find("registry");
  if (it == description_.end() || !it->is_object()) return std::nullopt;
  // Key and value name are joined into one path, so the description holds flat names such as
  // "HKCU\Software\App\Name" rather than nested objects.
  std::string want = join_path(key, value_name);
  for (const auto& [name, value] : it->items()) {
    if (!same_path(name, want)) continue;
    RegValue out;
    if (value.is_string()) {
      out.text = value.get<std::string>();
    } else if (value.is_number_unsigned()) {
      // A bare unsigned number is a DWORD whatever its size; a QWORD needs the object form with
      // its type. Negative numbers and fractions end as absent.
      out.kind = RegValue::Kind::kDword;
      out.number = value.get<uint64_t>();
    } else if (value.is_object()) {
      std::string type = value.value("type", "sz");
      // The contains test is needed because operator[] on a const object must not be given a
      // missing key. The null used instead matches no branch below, so the value reads as absent.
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
