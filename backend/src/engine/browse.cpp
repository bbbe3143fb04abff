/*
 * Lists one folder of the backup as JSON and turns away paths that lead out of it. browse finds
 * the backup folder, then runs list_in_backup under a time limit; that checks a non-empty path
 * with item_in_backup, which first applies the textual test of resolve_in_backup and then looks
 * for links on disk. Only after these checks is the folder read, its entries filtered by
 * browse_entry, sorted and written out.
 */
#include "engine/browse.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/file_time.h"
#include "engine/page_wait.h"
#include "places/skip_rules.h"
#include "platform/dot_names.h"
#include "platform/files.h"
#include "platform/volumes.h"
#include "util/bounded_runs.h"
#include "util/unicode.h"
#include "util/win_error.h"
#include "util/win_path.h"

namespace hv {
namespace {

nlohmann::ordered_json browse_entry_json(const BrowseEntry& entry) {
  return {{"name", entry.name},
          {"path", entry.path},
          {"is_dir", entry.is_dir},
          {"size", entry.size},
          {"modified", entry.modified}};
}

}  // namespace

Result<std::string> resolve_in_backup(std::string_view backup_folder, std::string_view path) {
  std::string folder_lower = to_lower(backup_folder);
  std::string path_lower = to_lower(path);
  // The backup folder itself passes without the prefix test, which would refuse it for lacking the
  // closing separator.
  if (folder_lower != path_lower) {
    while (!folder_lower.empty() && folder_lower.back() == '\\') folder_lower.pop_back();
    // Exactly one separator ends the prefix, so for "E:\Backup" the path "E:\Backup2\a" is refused
    // while "e:\backup\a" passes.
    folder_lower += '\\';
    if (!path_lower.starts_with(folder_lower)) return fail(std::string(kNotInBackupText));
  }
  // Windows reads "/" as a separator too, so "E:\Backup\a/../.." must not pass; nor may a
  // name the host reads as "..".
  if (platform::has_dot_part(path)) return fail(std::string(kNotInBackupText));
  return std::string(path);
}

Result<std::string> item_in_backup(std::string_view backup_folder, std::string_view path) {
  auto inside = resolve_in_backup(backup_folder, path);
  if (!inside) return inside;
  auto parts = path_components(path);
  std::string walked = trim_trailing_seps(backup_folder);
  // Starts at the first part below the backup folder, so links in the folder's own path are not
  // looked at. For "E:\Backup" and "E:\Backup\a\b" it checks "E:\Backup\a", then "E:\Backup\a\b".
  for (size_t i = path_components(backup_folder).size(); i < parts.size(); ++i) {
    walked = join_path(walked, parts[i]);
    auto info = platform::files().metadata(walked, false);
    // A part whose metadata cannot be read ends the walk without an error, and the parts below it
    // are not looked at.
    if (!info) break;
    if (info->is_link()) return fail(std::string(kNotInBackupText));
  }
  return inside;
}

std::optional<BrowseEntry> browse_entry(std::string_view folder, const platform::FileInfo& info) {
  if (is_own_file(info.name) || info.is_link()) return std::nullopt;
  BrowseEntry entry;
  entry.name = info.name;
  entry.path = join_path(folder, info.name);
  entry.is_dir = info.is_dir();
  entry.size = entry.is_dir ? 0 : info.size;
  entry.modified = filetime_to_ms(info.last_write) / 1000;
  return entry;
}

namespace {

// The listing of `path` (empty: the backup folder `root` itself) as browse answers it.
Result<nlohmann::ordered_json> list_in_backup(const std::string& root, const std::string& path) {
  std::string folder = root;
  if (!path.empty()) {
    auto inside = item_in_backup(root, path);
    if (!inside) return fail(inside.error());
    folder = std::move(*inside);
  }
  auto listing = platform::files().list_dir(folder, false);
  if (!listing) {
    return fail("Could not open " + platform::path_as_shown(folder) + ": " +
                listing.error().message());
  }

  struct Listed {
    BrowseEntry entry;
    // Lower-cased once per entry, so the sort does not do it again at each comparison.
    std::string lower;
  };
  std::vector<Listed> kept;
  for (const platform::FileInfo& info : *listing) {
    if (auto entry = browse_entry(folder, info)) {
      // Taken before the entry is moved from on the next line.
      std::string lower = to_lower(entry->name);
      kept.push_back({std::move(*entry), std::move(lower)});
    }
  }
  // Stable, so names that differ only in letter case stay in the order the listing gave them.
  std::stable_sort(kept.begin(), kept.end(), [](const Listed& a, const Listed& b) {
    if (a.entry.is_dir != b.entry.is_dir) return a.entry.is_dir;
    return a.lower < b.lower;
  });

  auto entries = nlohmann::ordered_json::array();
  for (const Listed& l : kept) entries.push_back(browse_entry_json(l.entry));
  return nlohmann::ordered_json{{"root", root}, {"path", folder}, {"entries", std::move(entries)}};
}

}  // namespace

Result<nlohmann::ordered_json> browse(std::string_view path) {
  PageFolder place = backup_folder_for_page();
  if (!place.folder) return fail(place.folder.error());
  const std::string& root = *place.folder;
  // Below its root a folder of a volume that hangs may be read with no time limit at all.
  static BoundedRuns<Result<nlohmann::ordered_json>> listings;
  // The key holds both root and path, so only calls for the same folder of the same backup share a
  // listing. The lambda owns copies of both strings because the listing may go on after this call
  // has given up waiting and returned.
  std::optional<Result<nlohmann::ordered_json>> listed =
      listings.run(root + '\n' + std::string(path), page_wait(),
                   [root, path = std::string(path)] { return list_in_backup(root, path); });
  // Empty means the wait ran out; a listing that ended with an error is a value here and is
  // returned below with its own text.
  if (!listed) {
    std::string folder = path.empty() ? root : std::string(path);
    return fail("Could not open " + platform::path_as_shown(folder) + ": " +
                OsError{win::kSemTimeout}.message());
  }
  return std::move(*listed);
}

}  // namespace hv
