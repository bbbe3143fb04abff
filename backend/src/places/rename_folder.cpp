#include "places/rename_folder.h"

#include <mutex>

#include "caches/caches.h"
#include "jobs/job_control.h"
#include "places/place_checks.h"
#include "platform/files.h"
#include "platform/volumes.h"
#include "records/history.h"
#include "records/settings_file.h"
#include "util/unicode.h"
#include "util/win_path.h"

namespace hv {
namespace {

// Renames run one after another, so each reads the settings the one before it saved.
std::mutex g_rename_mu;

// Equal component by component, every character exact; trailing separators do not count.
bool same_components(std::string_view a, std::string_view b) {
  return path_root(a) == path_root(b) && path_components(a) == path_components(b);
}

// Saves the new name while the stored place is still the one renamed; a place chosen in the
// meantime is kept as it was chosen.
Result<void> save_folder_name(const Dest& renamed, const std::string& name) {
  return update_settings([&](Settings& s) -> Result<void> {
    if (s.dest && s.dest->root == renamed.root && s.dest->folder == renamed.folder) {
      s.dest->folder = name;
    }
    return {};
  });
}

}  // namespace

FolderReply rename_backup_folder(const AppState& state, std::string_view name) {
  std::lock_guard serial(g_rename_mu);
  Settings settings = load_settings();
  if (!settings.dest) return folder_error("Pick where to keep the backup first.");
  auto cleaned = clean_folder_name(name);
  if (!cleaned) return folder_error(refused_name_message());

  const Dest& old_dest = *settings.dest;
  Dest new_dest = old_dest;
  new_dest.folder = *cleaned;
  std::string old_path = backup_folder_path(old_dest);
  std::string new_path = backup_folder_path(new_dest);
  if (same_components(old_path, new_path)) return {true, "found", "", new_path};

  // Held to the end: a job started halfway would still write into the old name.
  auto hold = hold_job_slot(state);
  if (!hold) {
    return folder_error("A backup or restore is running. Rename the folder when it is done.");
  }
  if (!check_dest(old_dest).present) {
    return folder_error(dest_missing_message(new_dest) +
                        " To rename the backup folder, the drive has to be plugged in.");
  }
  auto& m = platform::files();
  // A name that differs only in letter case finds the folder itself: that rename is allowed.
  if (m.metadata(new_path, false) && !equals_ascii_ci(old_path, new_path)) {
    return folder_error("There is already a folder called " + platform::path_as_shown(new_path) +
                        " there. Pick another name.");
  }
  bool renamed = false;
  if (m.metadata(old_path, true)) {
    if (auto moved = m.rename(old_path, new_path, false); !moved) {
      return folder_error(
          "Could not rename the folder (close any window showing it and try again): " +
          moved.error().message());
    }
    renamed = true;
  }
  auto saved = save_folder_name(old_dest, new_dest.folder);
  if (!saved) return folder_error(saved.error());
  // The runs into the folder went into the folder of its new name.
  if (renamed) rename_history_place(old_path, new_path);
  clear_search_index();
  forget_used_size();
  clear_report_cache();
  return {true, "renamed", "The backup folder is now " + platform::path_as_shown(new_path) + ".",
          new_path};
}

}  // namespace hv
