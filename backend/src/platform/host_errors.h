// The Windows code a failed host call reads as.
#pragma once

#include <cstdint>

namespace hv::platform {

// The errors of a volume whose far end went away are a network name gone on a network volume,
// a drive not ready on a local one.
uint32_t windows_code_for_errno(int err, bool network = true);

}  // namespace hv::platform
