// The data_report command's cache: the last report a build returned, reused while it is younger
// than 600 s on the monotonic clock (its age counted from the end of its build). Settings
// writes, backups, phone copies and folder renames empty it (clear_report_cache).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "caches/caches.h"
#include "platform/clock.h"

namespace hv {

inline constexpr int64_t kReportReuseSeconds = 600;

// The stored report while its age in whole seconds is below 600; null when the slot is empty
// or the report is older (an old report stays stored until replaced or cleared).
template <class Report>
std::shared_ptr<const Report> fresh_report() {
  auto entry = report_slot().get<Report>();
  if (!entry) return nullptr;
  int64_t age_seconds = (platform::clock().monotonic_ms() - entry->stored_ms) / 1000;
  if (age_seconds >= kReportReuseSeconds) return nullptr;
  return entry->value;
}

// Stores a report a build has just returned, timed now, in place of whatever is stored. Also
// a report whose build began before the slot was last emptied: the latest build stays.
template <class Report>
void keep_report(Report report) {
  CacheSlot& slot = report_slot();
  auto value = std::make_shared<const Report>(std::move(report));
  int64_t now_ms = platform::clock().monotonic_ms();
  slot.put(std::move(value), now_ms, slot.epoch());
}

}  // namespace hv
