/*
 * Looks for the backup folder within a bounded wait and, when no answer comes in time, builds the
 * reply from the saved settings alone.
 */
#include "engine/page_wait.h"

#include <algorithm>
#include <utility>

#include "places/place_checks.h"
#include "platform/volumes.h"
#include "records/settings_file.h"
#include "util/bounded_runs.h"

namespace hv {

std::optional<std::chrono::milliseconds> page_wait() {
  std::optional<std::chrono::milliseconds> limit = platform::volumes().volume_limit();
  if (!limit) return std::nullopt;
  return std::min(*limit, kPlaceWait);
}

PageFolder backup_folder_for_page() {
  // Static, so that calls from different threads meet in one look under the same key instead of
  // each starting its own.
  static BoundedRuns<Result<std::string>> looks;
  std::optional<Result<std::string>> looked =
      looks.run("backup folder", page_wait(), [] { return backup_folder(); });
  if (looked) return {std::move(*looked), true, ""};
  std::optional<Dest> dest = load_settings().dest;
  // No place is saved any more: backup_folder() tells so without looking at any.
  if (!dest) return {backup_folder(), true, ""};
  return {fail(dest_missing_message(*dest)), false, backup_folder_path(*dest)};
}

}  // namespace hv
