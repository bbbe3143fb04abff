// history.json (every backup and phone copy, newest first) and recent.json (what the last
// backup copied). Neither is cached: every reader reads the file again. Every change reads,
// changes and replaces its file under that file's RecordLock, so another copy of the program
// on this PC changing it meanwhile loses nothing and is waited for.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.h"

namespace hv {

// How many records the history keeps; an append beyond it drops the oldest.
inline constexpr size_t kHistoryCap = 500;

std::string history_path();
std::string recent_path();

// The whole history, newest first; empty when the file is missing, unreadable or damaged
// (one bad record makes the whole file unreadable).
std::vector<Run> load_history();

// Adds `run` at the head of the history, keeping at most kHistoryCap records. Drops the
// search index cache first unless told it is current. A history that could not be read is set
// aside, not overwritten (see replace_record_file). A failure to write is ignored. What recording a
// run does to the search index: drops it, as the run changed the backup folder, unless the run has
// put an index of the changed folder in its place.
enum class IndexAfterRun { kDropped, kKeptCurrent };
void append_history(const Run& run, IndexAfterRun index = IndexAfterRun::kDropped);

// Whether the run went into the backup folder `place` on the backup place `dest`. A record
// that names its folder went there, or nowhere when it names none (a run that never got to a
// place). One that does not say (written before records named their folder, or in the
// history's first format) went into the place its `dest` names: a backup names the root, a
// phone copy the label; a failed backup names none and counts for `place`.
bool went_into(const Run& run, std::string_view place, const Dest& dest);

// The records that went into `place` on `dest`, in their order.
std::vector<Run> runs_into(std::vector<Run> runs, std::string_view place, const Dest& dest);

// After the backup folder `from` was renamed to `to`, the records that went into it name the
// new path, so the runs stay those of the current place. A history that could not be read is
// left as it is.
void rename_history_place(std::string_view from, std::string_view to);

// The keys a record leaves out while unset, as records were before they existed:
// `missed_files`, `missed_folders` and `more_problems` when 0 (`place` while it says nothing).
template <class JsonValue>
void drop_unset_keys(const Run& run, JsonValue& value) {
  if (run.missed_files == 0) value.erase("missed_files");
  if (run.missed_folders == 0) value.erase("missed_folders");
  if (run.more_problems == 0) value.erase("more_problems");
}

// The compact JSON text of the records in field order, as history.json holds them. A
// non-finite `seconds` is written as 0; `seconds` always carries a fraction (7.0); unset keys
// are left out (drop_unset_keys).
std::string serialize_runs(const std::vector<Run>& runs);
std::string serialize_run(const Run& run);

// How many other backup folders recent.json remembers beside the last backup's.
inline constexpr size_t kRecentElsewhere = 8;

// Replaces recent.json with `dir`, the time now and `copied`, keeping what the last backups
// into up to kRecentElsewhere other folders copied; one that could not be read is set aside
// first. A failure to write is ignored.
void write_recent(const std::string& dir, const std::vector<std::string>& copied);

// The stored recent record; empty when the file is missing, unreadable or damaged.
Recent load_recent();

// What the last backup into the backup folder `folder` copied, as `recent` remembers it: the
// record whose `dir` is `folder` (the same length, A-Z in either case); nothing when none is.
std::optional<FolderRecent> recent_of(const Recent& recent, std::string_view folder);

// The record as a JSON value with sorted keys (for a job's result); a non-finite `seconds`
// becomes null and unset keys are left out (drop_unset_keys).
nlohmann::json run_to_value(const Run& run);
nlohmann::json phone_run_value(const PhoneRun& phone);

// A deep copy.
inline Run clone_run(const Run& run) { return run; }

}  // namespace hv
