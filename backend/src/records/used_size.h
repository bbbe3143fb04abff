// The measured size of the backup folder, kept for a short while because the overview asks
// for it every 30 s and measuring walks the whole backup.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "caches/caches.h"

namespace hv {

// How long a measurement is reused, in whole seconds of the monotonic clock.
inline constexpr int64_t kUsedSizeReuseSeconds = 299;

// The size of `folder`: the cached one when it was measured for the same folder (compared
// component by component, letter case counting, a trailing separator not) at most
// kUsedSizeReuseSeconds whole seconds ago, else `measure(folder)`, which runs without any lock
// held and is then cached unless forget_used_size came in between.
uint64_t cached_used_size(std::string_view folder,
                          const std::function<uint64_t(std::string_view)>& measure);

// The total size of everything under the backup folder, from what its listings report; links
// and junctions are counted, not entered, and what cannot be read counts as nothing. A size
// measured for the same folder less than 300 s ago is reused.
uint64_t backup_used_size(std::string_view folder);

}  // namespace hv
