// The Home screen's facts about the backup and its short list of files.
#pragma once

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace hv {

// How many files the Home screen lists.
inline constexpr size_t kHomeFiles = 8;

// The home_files command: {"backups", "latest", "files", "recent", "recent_total", "complete"}:
// the successful backups into the saved place's backup folder and when the newest ended, how many
// files the current copy holds, up to 8 of the files the last backup into that folder copied and
// how many it copied (without a record of those, the newest files of the current copy and 0),
// and whether the answer rests on an index of the backup. Never waits for a build
// (search_index_at_hand): while no index is at hand, "files" and "recent_total" are null,
// "recent" is empty and "complete" is false. The history and recent record are read afresh. The
// only error is backup_folder()'s text. Runs on a blocking worker.
Result<nlohmann::ordered_json> home_files();

}  // namespace hv
