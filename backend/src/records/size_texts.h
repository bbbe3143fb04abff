// Sizes and counts as the user reads them.
#pragma once

#include <cstdint>
#include <string>

namespace hv {

// Decimal units: whole MB (at least 1) below 1 GB, GB with one decimal below 10 GB, whole GB
// below 1000 GB, then TB with two decimals. The unit is chosen on the exact value and the
// number rounded half to even, so 9,999,999,999 bytes give "10.0 GB".
std::string size_text(uint64_t bytes);

// "," between groups of three digits: 1234567 gives "1,234,567".
std::string thousands_text(uint64_t count);

}  // namespace hv
