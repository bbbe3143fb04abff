/*
 * Checks, prepares and saves the place backups go to. set_destination sets the order: settle the
 * root, choose the folder name, make the folder, try writing in it, and only then save, so a
 * refused or unwritable place leaves the saved one as it was. When no name is given it takes up an
 * earlier backup folder found in the root, else a new dated name. Success and failure both come
 * back as a FolderReply holding a sentence for the user.
 */
#include "places/backup_place.h"

#include <time.h>

#include <algorithm>

#include "caches/caches.h"
#include "places/drives.h"
#include "places/place_checks.h"
#include "platform/clock.h"
#include "platform/dot_names.h"
#include "platform/files.h"
#include "platform/volumes.h"
#include "records/settings_file.h"
#include "util/unicode.h"
#include "util/win_path.h"

namespace hv {
namespace {

// Lower-case because is_backup_folder compares it with a lower-cased name. It must keep matching
// the start of default_folder_name, or folders made under that name would not be found again.
constexpr std::string_view kBackupFolderPrefix = "holvanta backup ";

// Windows drops trailing dots and spaces from a name, so such a part climbs or stays put.
bool is_dot_part(std::string_view part) {
  // "..." and ". " count, ".git" does not. Empty parts must pass, since a trailing backslash or
  // the start of a network path yields them.
  return !part.empty() && part.find_first_not_of(". ") == std::string_view::npos;
}

}  // namespace

FolderReply folder_error(std::string message) { return {false, "error", std::move(message), ""}; }

bool is_backup_folder(const platform::FileInfo& entry) {
  if (!entry.is_dir()) return false;
  // Name surrogates, such as junctions and symbolic links, stand for a folder elsewhere and are
  // refused. Directories with other reparse tags still count.
  if (entry.is_reparse() && platform::is_name_surrogate(entry.reparse_tag)) return false;
  return to_lower(entry.name).starts_with(kBackupFolderPrefix);
}

std::optional<std::string> find_backup_folder(std::string_view root) {
  auto listing = platform::files().list_dir(root);
  if (!listing) return std::nullopt;
  const platform::FileInfo* latest = nullptr;
  for (const auto& entry : *listing) {
    if (!is_backup_folder(entry)) continue;
    // With equal times the entry listed later wins. `latest` points into the listing, so the
    // listing must not change or go away while it is in use.
    if (!latest ||
        static_cast<int64_t>(entry.last_write) >= static_cast<int64_t>(latest->last_write)) {
      latest = &entry;
    }
  }
  if (!latest) return std::nullopt;
  return latest->name;
}

std::string default_folder_name() {
  time_t now = static_cast<time_t>(platform::clock().unix_ms() / 1000);
  struct tm local {};
  localtime_r(&now, &local);
  char date[32];
  strftime(date, sizeof date, "%m-%d-%Y", &local);
  return std::string("Holvanta Backup ") + date;
}

std::string refused_name_message() {
  return "Type a name for the backup folder, like \"" + default_folder_name() +
         "\". These can't be used: \\ / : * ? \" < > |";
}

std::optional<std::string> place_root(std::string_view root) {
  std::string text = backslashes(root);
  // On Windows a bare "E:" means the current folder of that drive; the backslash makes it the
  // root.
  if (text.size() == 2 && text[1] == ':') text += '\\';
  if (!is_absolute_path(text) || platform::has_dot_part(text)) return std::nullopt;
  size_t start = 0;
  while (start <= text.size()) {
    // min turns "no more backslashes" into the text's end. "E:\a" gives the parts 0 to 2 and 3 to
    // 4, then `start` becomes 5, past the size of 4, and the loop ends.
    size_t end = std::min(text.find('\\', start), text.size());
    if (is_dot_part(std::string_view(text).substr(start, end - start))) return std::nullopt;
    start = end + 1;
  }
  if (path_components(text).empty()) return path_root(text);
  return std::string(root);
}

FolderReply set_destination(std::string_view sent_root, std::string_view kind,
                            std::string_view label, std::string_view folder) {
  std::optional<std::string> checked_root = place_root(sent_root);
  if (!checked_root) {
    return folder_error(
        "Pick the backup place by its full path, like E:\\ or \\\\nas\\Backups, without "
        "\".\" or \"..\" in it.");
  }
  const std::string& root = *checked_root;
  if (!check_dest(root).present) {
    return folder_error(std::string(label) +
                        " can't be reached. Check that it is plugged in or connected.");
  }
  if (equals_ascii_ci(root, system_drive() + "\\")) {
    return folder_error(
        "Pick a drive other than C:. A backup on the same drive is lost when that drive fails.");
  }

  std::string candidate;
  // A name of white space alone counts as none given.
  if (!trim_white(folder).empty()) {
    candidate = folder;
  } else {
    candidate = find_backup_folder(root).value_or(default_folder_name());
  }
  auto name = clean_folder_name(candidate);
  if (!name) return folder_error(refused_name_message());

  Dest dest{root, OpenEnum<PlaceKind>::from_text(kind), std::string(label), *name,
            platform::volumes().volume_identity(root)};
  std::string path = backup_folder_path(dest);

  auto& m = platform::files();
  // Looked at before the folder is made and written to, so those steps cannot affect the answer. A
  // folder that exists but is empty, or cannot be listed, is reported as "created".
  bool had_content = false;
  if (auto info = m.metadata(path, true); info && info->is_dir()) {
    auto listing = m.list_dir(path);
    had_content = listing && !listing->empty();
  }
  if (auto made = m.create_dirs(path); !made) {
    return folder_error("Could not make the folder " + platform::path_as_shown(path) + ": " +
                        made.error().message());
  }
  if (auto tested = write_test(path); !tested) {
    return folder_error("Can't save files in " + platform::path_as_shown(path) + ": " +
                        tested.error().message());
  }
  // Only the destination is set, inside the update, so the other settings keep the values the
  // update hands in.
  auto saved = update_settings([&](Settings& s) -> Result<void> {
    s.dest = dest;
    return {};
  });
  // A failed save leaves the folder on disk and both caches untouched, which still suits the old
  // place.
  if (!saved) return folder_error(saved.error());
  // Both are kept by the folder's path, which another volume or a new folder can share.
  clear_search_index();
  forget_used_size();

  if (had_content) {
    return {true, "found",
            platform::path_as_shown(path) + " is already there. New backups add to it.", path};
  }
  return {true, "created", "Your backups go in " + platform::path_as_shown(path) + ".", path};
}

}  // namespace hv
