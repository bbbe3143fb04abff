// history.json (every backup and phone copy, newest first) and recent.json (what the last
// backup copied). Neither is cached: every reader reads the file again. Every change reads,
// changes and replaces its file under that file's RecordLock, so another copy of the program
// on this PC changing it meanwhile loses nothing and is waited for.
#pragma once

#include <nlohmann/json.hpp>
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

// Whether the run went into the backup folder `place` on the place whose root is `root`,
// compared as paths are. A record that names no place is no place's (a run that never got to
// one), unless it names a root in `dest`: written before records named their place, it went
// into the place on that root.
bool went_into(const Run& run, std::string_view place, std::string_view root);

// The records that went into `place` on `root`, in their order.
std::vector<Run> runs_into(std::vector<Run> runs, std::string_view place, std::string_view root);

// After the backup folder `from` was renamed to `to`, the records that went into it name the
// new path, so the runs stay those of the current place. A history that could not be read is
// left as it is.
void rename_history_place(std::string_view from, std::string_view to);

// The keys a record leaves out while unset, as records were before they existed: an empty
// `place`, and `missed_files`, `missed_folders` and `more_problems` when 0.
template <class JsonValue>
void drop_unset_keys(const Run& run, JsonValue& value) {
  if (run.place.empty()) value.erase("place");
  if (run.missed_files == 0) value.erase("missed_files");
  if (run.missed_folders == 0) value.erase("missed_folders");
  if (run.more_problems == 0) value.erase("more_problems");
}

// The compact JSON text of the records in field order, as history.json holds them. A
// non-finite `seconds` is written as 0; `seconds` always carries a fraction (7.0); unset keys
// are left out (drop_unset_keys).
std::string serialize_runs(const std::vector<Run>& runs);
std::string serialize_run(const Run& run);

// Replaces recent.json with `dir`, the time now and `copied`; one that could not be read is
// set aside first. A failure to write is ignored.
void write_recent(const std::string& dir, const std::vector<std::string>& copied);

// The stored recent record; empty when the file is missing, unreadable or damaged.
Recent load_recent();

// The record as a JSON value with sorted keys (for a job's result); a non-finite `seconds`
// becomes null and unset keys are left out (drop_unset_keys).
nlohmann::json run_to_value(const Run& run);
nlohmann::json phone_run_value(const PhoneRun& phone);

// A deep copy.
inline Run clone_run(const Run& run) { return run; }

}  // namespace hv
