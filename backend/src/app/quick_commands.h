// The bodies of the quick commands that have no module of their own: the drive list, the
// history, opening a folder or a store page, starting a backup or a restore, and the test the
// eject command makes before any work starts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "jobs/app_state.h"
#include "records/records.h"
#include "util/result.h"

namespace hv {

// The compact JSON array of the drives offered_drives gives within the page's wait, in its
// order; the marked one has "other", its sentence, after its fields. Never fails.
std::string drives_reply();

// The compact JSON array of the history, newest first; "[]" when there is none.
std::string history_reply();

// Hands an existing folder (links followed) to the desktop's file manager, without waiting.
// Anything else is refused with "This folder is not there yet: {path}".
Result<void> open_folder(std::string_view path);

// Opens the store page of "icloud" or "apple-devices" (exact names); any other name is refused
// with "Unknown app." and opens nothing.
Result<void> open_store(std::string_view app);

// Starts a backup job, with its phone step, on its own thread; the starter's refusal text when
// one runs already.
Result<void> start_backup(const AppState& state);

// Starts the copy of the phone `key` as a job on its own thread; the starter's refusal text
// when a job runs already.
Result<void> start_phone_backup(const AppState& state, std::string key);

// Starts a restore of `path` (an item of the backup, `name` as the page shows it) into `into`,
// or into a new folder on the Desktop when none; the starter's refusal text when a job runs.
// An `into` that is not a full path is refused before any job starts.
Result<void> start_restore(const AppState& state, std::string path, std::string name,
                           std::optional<std::string> into);

// The saved backup place, whose drive eject_now ejects; refused with "No backup drive is
// picked." when none is saved. Reads settings.json.
Result<Dest> backup_drive();

}  // namespace hv
