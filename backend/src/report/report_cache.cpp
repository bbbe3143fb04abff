/*
 * Serves the stored report while it is fresh, else builds one and offers it to the cache under the
 * epoch read beforehand.
 */
#include "report/report_cache.h"

#include <memory>
#include <utility>

#include "caches/caches.h"
#include "platform/clock.h"

namespace hv {

std::optional<Report> cached_report() {
  auto entry = report_slot().get<Report>();
  if (!entry) return std::nullopt;
  int64_t age_seconds = (platform::clock().monotonic_ms() - entry->stored_ms) / 1000;
  // Division drops the fraction: 599,999 ms gives 599 and is reused, 600,000 ms is not.
  if (age_seconds >= kReportReuseSeconds) return std::nullopt;
  return *entry->value;
}

Report cached_or_built(bool force, const std::function<Report()>& build) {
  if (!force) {
    if (std::optional<Report> cached = cached_report()) return std::move(*cached);
  }
  CacheSlot& slot = report_slot();
  // Must be read before the build, so that put can tell when the cache was emptied meanwhile.
  uint64_t epoch = slot.epoch();
  Report report = build();
  slot.put(std::make_shared<const Report>(report), platform::clock().monotonic_ms(), epoch);
  return report;
}

}  // namespace hv
