// How long what the page asks waits on the PC's volumes.
#pragma once

#include <chrono>

namespace hv {

// How long, in all, one command of the page waits for the volumes it looks at. The page must
// answer within a second, while a volume may take the machine's whole time limit (seconds) to
// count as not answering: past this wait a command shows what the volume told last, or that it
// does not know.
inline constexpr std::chrono::milliseconds kPageWait{500};

// When a command of the page that is asked now stops waiting for volumes.
inline std::chrono::steady_clock::time_point page_deadline() {
  return std::chrono::steady_clock::now() + kPageWait;
}

}  // namespace hv
