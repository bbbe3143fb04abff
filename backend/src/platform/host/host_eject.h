// Ejecting a drive on this Linux PC through udisks, as the desktop's file manager does: its file
// system unmounted, then its device powered off.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace hv::platform {

// The cause given when udisks cannot be reached: not installed, or its service not running.
inline constexpr std::string_view kNoUdisksText =
    "The drive could not be ejected: udisks is not available on this PC. Use the file manager's "
    "eject button.";

// Unmounts the file system on `device` (a /dev path) and powers the device off through
// udisksctl, never asking the user for a password; each step may take up to `step_ms`. Fails
// with the cause for the user as soon as udisks is missing or refuses the unmount, and logs the
// failure with what udisks said. A device that stays powered once unmounted counts as ejected:
// its file system is off the system. Blocks while udisksctl runs.
Result<void> udisks_eject(const std::string& device, int step_ms);

}  // namespace hv::platform
