// What one backup copies: the folders of the PC and the folder each lands in inside the backup.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "records/records.h"

namespace hv {

// One folder to back up.
struct Source {
  std::string path;                // the folder on the PC
  std::string rel;                 // its folder inside the backup; "" for the backup folder itself
  std::optional<std::string> ext;  // when set, only files named "*.{ext}" (lower-cased name)
  bool operator==(const Source&) const = default;
};

// The folders the settings ask to back up, in order, each an existing folder except in whole
// user folder mode (where the user folder and the known folders are taken untested), and none
// inside another. Never fails.
std::vector<std::string> picked_folders(const Settings& settings);

// The Source list of one backup. The user folder's Source, when present, comes first with the
// empty rel; the Outlook data files' Source, when present, comes last. No two rels are equal
// ignoring case and none is "Older copies" or "Phones" in any case. The same settings on the
// same PC give the same list every time. Never fails; may be empty. Any thread may call it.
std::vector<Source> backup_sources(const Settings& settings);

// The Outlook folder of the user's local application data when it holds a ".pst" file.
std::optional<std::string> outlook_data_folder();

// A path's comparison key: lower-cased, trailing "\" and "/" removed.
std::string path_key(std::string_view path);

// True when the Source takes a file of this name (see Source::ext).
bool source_accepts(const Source& source, std::string_view file_name);

// True when the text is in the set, compared exactly.
bool name_set_contains(const std::unordered_set<std::string>& set, std::string_view text);

}  // namespace hv
