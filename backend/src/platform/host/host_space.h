// The free room of a volume as the host reads it.
#pragma once

#include <string>

#include "platform/machine.h"

namespace hv::platform {

// statvfs of a host folder; an error as its Windows code (`network`: as a network volume's).
// Blocks while the volume does not answer: see VolumeCalls.
OsResult<DiskSpace> statvfs_space(const std::string& host, bool network);

}  // namespace hv::platform
