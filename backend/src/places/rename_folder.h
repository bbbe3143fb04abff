// Renaming the backup folder on the current backup place.
#pragma once

#include <string_view>

#include "jobs/app_state.h"
#include "places/backup_place.h"

namespace hv {

// Gives the backup folder a new name: renames it on the place when it is there and saves the
// name as Settings.dest.folder, then drops the search index, the folder size and the data
// report. "found" with an empty message when the name is the one in use (even with the place
// away); "renamed" on success. Refused while a job runs (a backup would be split in two), when
// no place is saved, the name cannot be used, the place is away or the name is taken by
// another entry. No job starts until the rename has answered, and renames run one at a time.
// Only Dest.folder is saved, and only while the stored place is still the one renamed.
// Blocks on the place's disk.
FolderReply rename_backup_folder(const AppState& state, std::string_view name);

}  // namespace hv
