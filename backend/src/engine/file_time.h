// Windows file times (100 ns units since 1601) as the program compares and shows them.
#pragma once

#include <cstdint>

namespace hv {

// Unix milliseconds, rounded down; 0 for times before 1970.
inline int64_t filetime_to_ms(uint64_t file_time) {
  constexpr uint64_t kUnixEpoch = 116444736000000000ULL;
  if (file_time < kUnixEpoch) return 0;
  return static_cast<int64_t>((file_time - kUnixEpoch) / 10000);
}

}  // namespace hv
