// Folders that cloud-drive apps keep on this PC, and the two small system readers they use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_record.h"

namespace hv {

struct CloudFolder {
  std::string provider;  // "onedrive", "gdrive", "dropbox", "icloud", "box" or "pcloud"
  std::string name;      // as shown to the user
  std::string app;       // the provider's display name
  std::string path;
  bool running = false;  // the provider's desktop app runs now
  uint64_t free = 0;     // bytes free to the user on the folder's volume; 0 when unknown
  bool operator==(const CloudFolder&) const = default;
};

template <>
struct JsonFields<CloudFolder> {
  static constexpr std::string_view kName = "struct CloudFolder";
  static constexpr auto kFields =
      std::make_tuple(field("provider", &CloudFolder::provider), field("name", &CloudFolder::name),
                      field("app", &CloudFolder::app), field("path", &CloudFolder::path),
                      field("running", &CloudFolder::running), field("free", &CloudFolder::free));
};

// The cloud-drive folders found on this PC, in the order the providers are searched, each
// folder once (paths compared lower-cased, exactly). Never fails: a source that cannot be read
// adds nothing. Takes a process snapshot, reads the registry, the environment and the drives'
// labels; looks only at the folders it finds (their room too), at no other volume. Any thread
// may call it.
std::vector<CloudFolder> cloud_folders();

// cloud_folders without the room of their volumes (`free` 0), for callers that need only where
// they are: it asks no volume for its room.
std::vector<CloudFolder> cloud_folder_places();

// The lower-cased executable names of the running processes, duplicates kept; empty when the
// process list cannot be taken.
std::vector<std::string> running_programs();

// The text of a string value under HKEY_CURRENT_USER (`key` without the hive), expandable
// strings expanded from the environment, trimmed of white space; nothing when the value is
// missing, not a string, longer than 1,023 UTF-16 units or empty after trimming.
std::optional<std::string> read_reg_text(std::string_view key, std::string_view value_name);

}  // namespace hv
