// The drives the page offers as backup places: the drive list, with the drive that carries the
// name of the saved place's drive while that drive is away marked, so that the user does not
// take the one for the other.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "places/drives.h"

namespace hv {

struct OfferedDrive {
  Drive drive;
  // For the saved place's stranger_drive: what the place says of it (stranger_message). Empty
  // for every other drive.
  std::string other;
};

// list_drives within `by`, in its order, each with what it is to the saved place. Reads
// settings.json; never fails.
std::vector<OfferedDrive> offered_drives(std::chrono::steady_clock::time_point by);

}  // namespace hv
