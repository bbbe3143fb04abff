// The two fixes a report line can carry out itself: putting a folder into the backup and
// letting backups download files kept only online. Each changes the settings in one locked
// read-change-write and then drops the cached report, so the page's next report is fresh.
#pragma once

#include <string_view>

#include "util/result.h"

namespace hv {

inline constexpr std::string_view kFolderGone = "That folder is not there any more.";

// Adds the folder to the backup. In mode "pick", a folder directly inside the user folder is
// added by name to `picked`, unless that name already stands for another folder (a known
// folder moved elsewhere); every other folder is added by its path, as given, to `extra`.
// Nothing is added twice (A-Z compared without case); the settings are written either way.
// Fails with kFolderGone when the path is not a folder, else with the write's error text.
Result<void> report_add_folder(std::string_view path);

// Sets whether backups download files kept only online; written also when unchanged.
Result<void> set_cloud_fetch(bool on);

}  // namespace hv
