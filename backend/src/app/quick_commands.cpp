/*
 * Turns page commands into replies, desktop calls or jobs. The list commands return JSON text at
 * once; the start commands hand a closure to a job starter and pass its result back, so their own
 * result tells whether the job started, not how it ended. Refusals are made before anything is
 * opened or started.
 */
#include "app/quick_commands.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "engine/backup_run.h"
#include "engine/restore_run.h"
#include "jobs/job_control.h"
#include "phones/phone_backup_run.h"
#include "places/offered_drives.h"
#include "places/page_wait.h"
#include "platform/desktop.h"
#include "platform/volumes.h"
#include "records/history.h"
#include "records/plain_paths.h"
#include "records/settings_file.h"
#include "sources/existing_folder.h"
#include "util/json_record.h"
#include "util/strict_json.h"
#include "util/win_path.h"

namespace hv {

std::string drives_reply() {
  nlohmann::ordered_json drives = nlohmann::ordered_json::array();
  // The deadline is taken once, before the loop, so all the drives share a single wait.
  for (const OfferedDrive& offered : offered_drives(page_deadline())) {
    auto drive = to_json(offered.drive);
    // The key is left out, not written empty, for a drive without such a sentence.
    if (!offered.other.empty()) drive["other"] = offered.other;
    drives.push_back(std::move(drive));
  }
  return dump_compact(drives);
}

std::string history_reply() { return serialize_runs(load_history()); }

Result<void> open_folder(std::string_view path) {
  if (!is_existing_folder(path)) {
    return fail("This folder is not there yet: " + platform::path_as_shown(path));
  }
  platform::desktop().shell_open(path);
  return {};
}

// The caller's text just picks one of the fixed links and is never itself passed to shell_open.
Result<void> open_store(std::string_view app) {
  std::string_view link;
  if (app == "icloud") {
    link = "ms-windows-store://pdp/?productid=9PKTQ5699M62";
  } else if (app == "apple-devices") {
    link = "ms-windows-store://pdp/?productid=9NP83LWLPZ9K";
  } else {
    return fail("Unknown app.");
  }
  platform::desktop().shell_open(link);
  return {};
}

// The hook is given the kind of run, so a failed backup and a failed phone copy are told apart.
Result<void> start_backup(const AppState& state) {
  return start_backup_job(
      state, [](const AppState& job_state) { run_backup(job_state, backup_phones); },
      history_failure_hook(RunKind::kBackup));
}

Result<void> start_phone_backup(const AppState& state, std::string key) {
  // The closure owns the key, because the job can outlive this call.
  return start_phone_job(
      state,
      [key = std::move(key)](const AppState& job_state) { run_phone_backup(job_state, key); },
      history_failure_hook(RunKind::kPhone));
}

Result<void> start_restore(const AppState& state, std::string path, std::string name,
                           std::optional<std::string> into) {
  // A relative folder would land in the program's working folder, outside every drive.
  if (into && !is_absolute_path(*into)) {
    // The example is a drive's folder, written as this machine shows one.
    return fail("The folder to restore into must be a full path, like " +
                platform::path_as_shown("D:\\Restored") + ".");
  }
  // The item itself is checked by the restore, which tells that such a path is not in the
  // backup before it makes anything.
  if (into) {
    // Checked after the full-path test, and its refusal is returned unchanged. Without `into` both
    // checks are skipped.
    if (Result<void> plain = check_plain_path(*into); !plain) return plain;
  }
  // The texts are moved into the closure last, once the checks have finished reading `into`.
  return start_restore_job(
      state, [path = std::move(path), name = std::move(name), into = std::move(into)](
                 const AppState& job_state) { run_restore(job_state, path, name, into); });
}

// Settings are loaded afresh at each call, so a place picked a moment ago counts. The caller gets
// its own copy.
Result<Dest> backup_drive() {
  Settings settings = load_settings();
  if (!settings.dest) return fail("No backup drive is picked.");
  return *settings.dest;
}

}  // namespace hv
