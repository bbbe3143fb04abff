// The free room of a volume as the host reads it.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/machine.h"

namespace hv::platform {

// The room of the volume at host folder `host`, read by its name; an error as its Windows code
// (`network`: as a network volume's). A folder found on another device than `device` (unless 0)
// gives 17: the volume is gone from its mount point, or the name leads onto another volume.
// Blocks while the volume does not answer: see VolumeCalls.
OsResult<DiskSpace> statvfs_space(const std::string& host, bool network, dev_t device = 0);

}  // namespace hv::platform
