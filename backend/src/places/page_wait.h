// How long what the page asks waits on the PC's volumes.
#pragma once

#include <chrono>

#include "platform/answer_windows.h"

namespace hv {

// How long, in all, one command of the page waits for the volumes it looks at.
inline constexpr std::chrono::milliseconds kPageWait{platform::kPageVolumesWaitMs};

// When a command of the page that is asked now stops waiting for volumes.
inline std::chrono::steady_clock::time_point page_deadline() {
  return std::chrono::steady_clock::now() + kPageWait;
}

}  // namespace hv
