// The time records and messages carry: whole Unix seconds, or milliseconds, of the installed
// clock.
#pragma once

#include <cstdint>

#include "platform/clock.h"

namespace hv {

inline int64_t unix_now_ms() { return platform::clock().unix_ms(); }
// Whole seconds, rounded down (also before 1970).
inline int64_t unix_now() {
  int64_t ms = unix_now_ms();
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

}  // namespace hv
