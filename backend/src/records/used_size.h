// The measured size of the backup folder, kept for a short while because the overview asks
// for it every 30 s and measuring walks the whole backup.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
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

// backup_used_size for what the page shows, waited for until `by` at most. Past it, the size the
// last measure of `folder` gave while the measure under way is younger than the machine's time
// limit for a volume; else nothing: not known, the measure still going (it goes on alone and
// its size is cached for the next caller) or the volume no longer answering. On a machine
// without that limit, backup_used_size as it is.
std::optional<uint64_t> used_size_by(std::string_view folder,
                                     std::chrono::steady_clock::time_point by);

}  // namespace hv
