// settings.json in the program's data folder: read afresh at every use, written whole.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "records/records.h"
#include "util/result.h"

namespace hv {

// The name of the program's data folder.
inline constexpr std::string_view kDataFolderName = "Holvanta Backup";

// The data folder "Holvanta Backup" under the roaming application data (or under the current
// folder when that cannot be had); created, with its parents, on every call.
std::string app_data_dir();
// The same path, without making anything.
std::string app_data_path();
std::string settings_path();
// Where a newer Terms of Use is kept; creates the data folder like app_data_dir.
std::string terms_path();

Settings default_settings();

// The stored settings; the defaults when the file is missing, unreadable or damaged.
Settings load_settings();

// Replaces settings.json with the whole record. Drops the data report cache first, whatever
// happens. A file that could not be read is set aside, not overwritten (see
// replace_record_file). The failure is the system's message ("... (os error 5)").
Result<void> write_settings(const Settings& settings);

// The one way to change settings: loads, applies `change`, writes, all under one
// process-wide lock so no caller's change is lost to another's. When `change` gives an error,
// nothing is written and that error is returned. `change` must not call update_settings.
Result<void> update_settings(const std::function<Result<void>(Settings&)>& change);

}  // namespace hv
