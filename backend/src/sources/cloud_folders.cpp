/*
 * Finds the folders of cloud-drive apps by the traces each app leaves: registry values,
 * environment variables, Dropbox's info.json, drive labels and fixed names in the user folder.
 * cloud_folder_places runs these lookups provider by provider and hands each candidate to a
 * CloudList, which checks that it exists, drops repeats and marks whether the app is running. A
 * lookup that finds nothing passes on an empty optional or adds nothing, so the next one runs
 * regardless. cloud_folders adds the free space as a separate last step.
 */
#include "sources/cloud_folders.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "places/drives.h"
#include "platform/desktop.h"
#include "platform/file_io.h"
#include "platform/profile.h"
#include "sources/existing_folder.h"
#include "util/unicode.h"
#include "util/win_path.h"

namespace hv {
namespace {

// RegGetValueW is given 2,048 bytes: 1,023 UTF-16 units and the terminating NUL.
constexpr size_t kRegTextUnits = 1023;
constexpr size_t kInfoJsonLimit = 1u << 20;

// `programs` holds lower-case names because they are compared exactly with the lower-cased output
// of running_programs.
struct Provider {
  std::string_view key, app;
  std::vector<std::string_view> programs;
};

// cloud_folder_places picks entries by position, 0 for OneDrive to 5 for pCloud. Add new providers
// at the end; reordering would label folders with the wrong app.
const std::array<Provider, 6>& providers() {
  static const std::array<Provider, 6> kProviders = {{
      {"onedrive", "OneDrive", {"onedrive.exe"}},
      {"gdrive", "Google Drive", {"googledrivefs.exe"}},
      {"dropbox", "Dropbox", {"dropbox.exe"}},
      {"icloud",
       "iCloud Drive",
       {"iclouddrive.exe", "icloudservices.exe", "icloud.exe", "icloudhome.exe"}},
      {"box", "Box", {"box.exe"}},
      {"pcloud", "pCloud", {"pcloud.exe"}},
  }};
  return kProviders;
}

// As ExpandEnvironmentStrings: %NAME% becomes the variable's value; "%NAME%" of a variable
// that is not set, and a "%" without its pair, stay as written.
std::string expand_env(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('%', i);
    if (open == std::string_view::npos) break;
    size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    std::string_view name = text.substr(open + 1, close - open - 1);
    // "%%" has an empty name and is treated like an unset variable, so both signs stay.
    auto value = name.empty() ? std::nullopt : platform::desktop().env(name);
    if (value) {
      out += *value;
    } else {
      out.append(text.substr(open, close - open + 1));
    }
    // The scan resumes after the closing "%", which never opens the next name: with A unset,
    // "%A%B%" comes out unchanged even if B is set. Inserted values are not expanded again.
    i = close + 1;
  }
  out.append(text.substr(i));
  return out;
}

// A path text read from the registry, the environment or another program's file counts only
// when it is absolute; a relative one would be resolved against whatever folder we run in.
std::optional<std::string> absolute_only(std::optional<std::string> path) {
  if (path && !is_absolute_path(*path)) return std::nullopt;
  return path;
}

std::optional<std::string> env_path(std::string_view name) {
  auto value = platform::desktop().env(name);
  // Text that is not valid UTF-8 counts as unset, as does a relative path.
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return absolute_only(std::move(value));
}

// Collects folders in the order they are offered. The first offer of a path wins, so a OneDrive
// folder known from both the registry and the environment appears once. The program list is taken
// once, so all `running` flags rest on the same snapshot.
class CloudList {
 public:
  explicit CloudList(std::vector<std::string> programs) : programs_(std::move(programs)) {}

  void add(const Provider& p, const std::optional<std::string>& path) {
    if (!path || !is_existing_folder(*path)) return;
    std::string key = to_lower(*path);
    for (const auto& f : folders_) {
      if (to_lower(f.path) == key) return;
    }
    CloudFolder f;
    f.provider = p.key;
    f.app = p.app;
    f.name = p.app;
    if (p.key == "onedrive") {
      // A business account's folder is told apart by its own folder name.
      std::string last = path_file_name(*path);
      if (!last.empty()) f.name = last;
    }
    f.path = *path;
    // One match is enough: iCloud lists four programs, and any of them marks its folder as
    // running.
    f.running = std::ranges::any_of(p.programs, [&](std::string_view exe) {
      return std::ranges::find(programs_, exe) != programs_.end();
    });
    folders_.push_back(std::move(f));
  }

  // Empties the list by moving it out, so call it once, after the last add.
  std::vector<CloudFolder> take() { return std::move(folders_); }

 private:
  std::vector<std::string> programs_;
  std::vector<CloudFolder> folders_;
};

void add_dropbox(CloudList& list, const Provider& dropbox) {
  // Both places are read, and a file in the second that repeats the first adds nothing new.
  for (std::string_view var : {"APPDATA", "LOCALAPPDATA"}) {
    auto base = env_path(var);
    if (!base) continue;
    auto text = platform::read_whole_file(join_path(join_path(*base, "Dropbox"), "info.json"),
                                          kInfoJsonLimit);
    if (!text || !is_valid_utf8(*text)) continue;
    // The false argument turns parse errors into a discarded value instead of an exception, which
    // keeps the search from failing on a broken file.
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) continue;
    // Both accounts can be present, and each then contributes its own folder.
    for (const char* account : {"personal", "business"}) {
      auto it = doc.find(account);
      if (it == doc.end() || !it->is_object()) continue;
      auto path = it->find("path");
      if (path == it->end() || !path->is_string()) continue;
      list.add(dropbox, absolute_only(path->get<std::string>()));
    }
  }
}

// By label alone: reading every drive's room would wait on each volume, and one that does not
// answer would hold up every backup and search that asks for the cloud folders.
void add_labelled_drives(CloudList& list, const Provider& p, std::string_view label,
                         std::string_view sub) {
  for (const auto& drive : named_drives()) {
    if (!equals_ascii_ci(drive.label, label)) continue;
    list.add(p, sub.empty() ? drive.root : join_path(drive.root, sub));
  }
}

}  // namespace

std::vector<std::string> running_programs() {
  std::vector<std::string> names;
  auto listed = platform::desktop().running_programs();
  // With no process list, every cloud folder is later reported as not running.
  if (!listed) return names;
  names.reserve(listed->size());
  for (const auto& exe : *listed) names.push_back(to_lower(exe));
  return names;
}

std::optional<std::string> read_reg_text(std::string_view key, std::string_view value_name) {
  using Kind = platform::RegValue::Kind;
  auto value = platform::desktop().read_registry("HKCU\\" + std::string(key), value_name);
  if (!value || (value->kind != Kind::kString && value->kind != Kind::kExpandString)) {
    return std::nullopt;
  }
  if (utf16_length(value->text) > kRegTextUnits) return std::nullopt;
  std::string text = value->kind == Kind::kExpandString ? expand_env(value->text) : value->text;
  // Measured a second time because expansion can lengthen the text: a short "%NAME%\x" may pass
  // the first test and still end up over the limit.
  if (utf16_length(text) > kRegTextUnits) return std::nullopt;
  // Cuts at the first NUL. Without one, find gives npos and min keeps the full length. Cutting
  // before trimming also removes white space that stood just ahead of the NUL.
  text.resize(std::min(text.size(), text.find('\0')));
  text = trim_white(utf8_lossy(text));
  if (text.empty()) return std::nullopt;
  return text;
}

std::vector<CloudFolder> cloud_folder_places() {
  const auto& p = providers();
  const Provider& onedrive = p[0];
  CloudList list(running_programs());

  // Registry accounts come before the environment variables, which then add only folders the
  // accounts did not name.
  for (std::string_view account : {"Personal", "Business1", "Business2", "Business3"}) {
    std::string key = "Software\\Microsoft\\OneDrive\\Accounts\\" + std::string(account);
    list.add(onedrive, absolute_only(read_reg_text(key, "UserFolder")));
  }
  for (std::string_view var : {"OneDriveConsumer", "OneDriveCommercial", "OneDrive"}) {
    list.add(onedrive, env_path(var));
  }
  add_labelled_drives(list, p[1], "Google Drive", "My Drive");
  std::string profile = profile_folder();
  list.add(p[1], join_path(profile, "My Drive"));
  add_dropbox(list, p[2]);
  list.add(p[3], join_path(profile, "iCloudDrive"));
  list.add(p[4], join_path(profile, "Box"));
  add_labelled_drives(list, p[5], "pCloud Drive", "");

  std::vector<CloudFolder> folders = list.take();
  // Done last, so the existence checks ran on each path exactly as it was found.
  for (auto& f : folders) f.path = utf8_lossy(f.path);
  return folders;
}

std::vector<CloudFolder> cloud_folders() {
  std::vector<CloudFolder> folders = cloud_folder_places();
  for (auto& f : folders) {
    // This may wait on a slow volume, which is why it is kept out of cloud_folder_places.
    auto space = disk_space(f.path);
    f.free = space ? space->free : 0;
  }
  return folders;
}

}  // namespace hv
