/*
 * Turns a request from a report line into a settings change. The path is checked first, then the
 * callback given to update_settings edits the settings it is handed, and cleared_after takes the
 * outcome and empties the report cache only when the write succeeded.
 */
#include "report/report_fixes.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "caches/caches.h"
#include "platform/profile.h"
#include "records/plain_paths.h"
#include "records/settings_file.h"
#include "report/report_texts.h"
#include "sources/existing_folder.h"
#include "sources/known_folders.h"
#include "util/unicode.h"
#include "util/win_path.h"

namespace hv {
namespace {

// The folder's name when it lies directly inside the user folder.
std::optional<std::string> name_in_user_folder(std::string_view path) {
  // The closing backslash keeps siblings out: with the user folder C:\Users\Ann, the path
  // C:\Users\Anna\Music does not match.
  std::string inside = folder_key(profile_folder()) + "\\";
  std::string key = folder_key(path);
  if (!key.starts_with(inside)) return std::nullopt;
  // What follows the user folder must be a single name: "music" passes, "music\live" does not.
  std::string_view rest = std::string_view(key).substr(inside.size());
  if (rest.empty() || rest.find('\\') != std::string_view::npos) return std::nullopt;
  // Taken from the path and not from the key, which is lower-cased, so the stored name keeps its
  // capitals.
  std::string name = path_file_name(trim_trailing_seps(backslashes(path)));
  if (name.empty()) return std::nullopt;
  return name;
}

// A picked name is looked up among the known folders first (see picked_folders), so a name
// may only be picked when it leads back to this very folder.
bool name_leads_elsewhere(std::string_view name, std::string_view path) {
  std::string key = folder_key(path);
  for (const PcFolder& known : known_folders()) {
    // The first known folder with this name decides; a name that no known folder has leads nowhere
    // else.
    if (equals_ascii_ci(known.name, name)) return folder_key(known.path) != key;
  }
  return false;
}

void add_once(std::vector<std::string>& list, std::string_view entry) {
  bool there = std::ranges::any_of(
      list, [&](const std::string& item) { return equals_ascii_ci(item, entry); });
  if (!there) list.emplace_back(entry);
}

Result<void> cleared_after(Result<void> written) {
  if (written) clear_report_cache();
  return written;
}

}  // namespace

Result<void> report_add_folder(std::string_view path) {
  if (Result<void> plain = check_plain_path(path); !plain) return plain;
  if (!is_existing_folder(path)) return fail(std::string(kFolderGone));
  return cleared_after(update_settings([&](Settings& settings) -> Result<void> {
    // The choice is made inside the callback because it depends on the mode of the very settings
    // being written.
    std::optional<std::string> name = name_in_user_folder(path);
    if (settings.mode == "pick" && name && !name_leads_elsewhere(*name, path)) {
      add_once(settings.picked, *name);
    } else {
      add_once(settings.extra, path);
    }
    return {};
  }));
}

Result<void> set_cloud_fetch(bool on) {
  return cleared_after(update_settings([&](Settings& settings) -> Result<void> {
    settings.cloud_fetch = on;
    return {};
  }));
}

}  // namespace hv
