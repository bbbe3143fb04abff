// history.json (every backup and phone copy, newest first) and recent.json (what the last
// backup copied). Neither is cached: every reader reads the file again.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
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
// search index cache first. A history that could not be read is set aside, not overwritten
// (see replace_record_file). A failure to write is ignored.
void append_history(const Run& run);

// The compact JSON text of the records in field order, as history.json holds them. A
// non-finite `seconds` is written as 0; `seconds` always carries a fraction (7.0).
std::string serialize_runs(const std::vector<Run>& runs);
std::string serialize_run(const Run& run);
std::string serialize_phone_run(const PhoneRun& phone);

// Replaces recent.json with `dir`, the time now and `copied`; one that could not be read is
// set aside first. A failure to write is ignored.
void write_recent(const std::string& dir, const std::vector<std::string>& copied);

// The stored recent record; empty when the file is missing, unreadable or damaged.
Recent load_recent();

// The record as a JSON value with sorted keys (for a job's result); a non-finite `seconds`
// becomes null.
nlohmann::json run_to_value(const Run& run);
nlohmann::json phone_run_value(const PhoneRun& phone);

// A deep copy.
inline Run clone_run(const Run& run) { return run; }

}  // namespace hv
