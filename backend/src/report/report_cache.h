// The data report's cache: the last report a build stored, reused while its age on the
// monotonic clock is at most 599 whole seconds. Settings writes, backups, phone copies and
// folder renames empty it (clear_report_cache, in caches/).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "report/report.h"

namespace hv {

inline constexpr int64_t kReportReuseSeconds = 600;

// A copy of the stored report, as stored, while it is younger than 600 whole seconds.
std::optional<Report> cached_report();

// Unless `force`, a fresh stored report; otherwise the report of `build`, run on the calling
// thread outside every lock and then stored timed now in place of whatever is stored. A build
// that began before the cache was last emptied is answered but not stored, so a report made
// before a settings change is never served after it. What `build` throws passes through and
// leaves the cache as it was.
Report cached_or_built(bool force, const std::function<Report()>& build);

}  // namespace hv
