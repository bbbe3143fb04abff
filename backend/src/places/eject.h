// Ejecting the drive that holds a backup place.
#pragma once

#include <string_view>

#include "records/records.h"
#include "util/result.h"

namespace hv {

// Writes out what the system holds for the drive of a place whose root starts with a drive
// letter and a colon, asks the system to eject it, then checks its root up to 20 times, 500 ms
// apart, for it to go. True when it went. A drive that fails to write out is not ejected (false,
// or true when it is gone already).
// A network or folder root without a drive letter, or the Windows drive, gives false at once
// and starts nothing. Fails at once, without the checks, with the system's cause when the system
// refuses to eject (no tool to eject with, or the tool says no). Blocks for the eject and the
// checks (the eject itself is bounded by the machine).
Result<bool> eject_drive(std::string_view root);

// eject_drive of the place's root while the volume there is the one the place was picked on.
// Another volume there is left plugged in and fails with the place's not-plugged-in text
// (dest_missing_message); with nothing there, the drive is gone already: true.
Result<bool> eject_backup_drive(const Dest& dest);

// The body of the eject_now command: ejects the saved place's drive, or fails with "No backup
// drive is picked." when no place is saved, or with the cause of a refused eject. Blocks as
// eject_drive does.
Result<bool> eject_now();

}  // namespace hv
