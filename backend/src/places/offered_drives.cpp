/*
 * Looks once for a stranger to the saved place, then lists the drives and attaches its message to
 * the one whose root matches.
 */
#include "places/offered_drives.h"

#include <optional>

#include "places/place_checks.h"
#include "records/settings_file.h"

namespace hv {

std::vector<OfferedDrive> offered_drives(std::chrono::steady_clock::time_point by) {
  std::optional<Dest> dest = load_settings().dest;
  std::optional<Drive> stranger = dest ? stranger_drive(*dest) : std::nullopt;
  std::vector<OfferedDrive> offered;
  for (Drive& drive : list_drives(by)) {
    std::string other;
    // Compared by root, since the stranger comes from named_drives with total and free 0 and would
    // not equal the listed Drive.
    if (stranger && drive.root == stranger->root) other = stranger_message(*stranger);
    offered.push_back({std::move(drive), std::move(other)});
  }
  return offered;
}

}  // namespace hv
