// Windows attribute bits a host file system cannot hold (hidden, system, archive, the cloud
// bits ...), kept in an extended attribute of the entry as a decimal number.
#pragma once

#include <cstdint>
#include <string>

namespace hv::platform {

// The stored bits of entry `name` of open folder `dir`; 0 when it has none or cannot tell.
uint32_t stored_bits_at(int dir, const std::string& name);

// Stores the bits of `attributes` that are kept this way on the entry at host path `at` (a link
// itself is never followed), removing the attribute when none are set. 0, or the errno of the
// failure; a file system without extended attributes keeps none without failing a removal.
int store_bits(const std::string& at, uint32_t attributes);

}  // namespace hv::platform
