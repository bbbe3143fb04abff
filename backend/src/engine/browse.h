// Browsing the backup for the restore screen, and the check every path from the page passes before
// a browse or a restore may touch it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "util/result.h"

namespace hv {

inline constexpr std::string_view kNotInBackupText = "That is not in the backup.";

// One entry of a listed folder. Field order is the key order of its JSON form.
struct BrowseEntry {
  std::string name;
  std::string path;
  bool is_dir = false;   // a folder (links and junctions are never listed)
  uint64_t size = 0;     // 0 for folders
  int64_t modified = 0;  // last-write time, whole Unix seconds (0 before 1970)
  bool operator==(const BrowseEntry&) const = default;
};

// `path` unchanged when it is the backup folder or lies inside it, ignoring case, and has no
// empty, "." or ".." part ("\" and "/" both separate parts); else kNotInBackupText. Purely textual:
// nothing is made canonical and links are not followed.
Result<std::string> resolve_in_backup(std::string_view backup_folder, std::string_view path);

// resolve_in_backup, then a look at the disk: a path through a link or junction below the
// backup folder leads out of the backup wherever the link points, so it is kNotInBackupText too.
// Parts that do not exist pass; the caller meets them when it opens the path.
Result<std::string> item_in_backup(std::string_view backup_folder, std::string_view path);

// The entry of `folder`'s listing as the page sees it; nothing for a partial copy or a link,
// which the backup never makes and never follows.
std::optional<BrowseEntry> browse_entry(std::string_view folder, const platform::FileInfo& info);

// The browse command: {"root", "path", "entries"} for the backup folder (empty `path`) or a folder
// in it, folders first, then by lower-cased name. The error is backup_folder()'s text,
// kNotInBackupText (also for a path through a link), or "Could not open {folder}: {system
// error}". Only reads. The place and then the listing are each waited for no longer than
// page_wait(): a place that has not answered is not there, a listing that has not ended could
// not be opened (121, "did not answer"), and either goes on alone, shared by the calls that come
// for it meanwhile.
Result<nlohmann::ordered_json> browse(std::string_view path);

}  // namespace hv
