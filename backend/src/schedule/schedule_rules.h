// The schedule rules: which local days are backup days, where the newest slot of a schedule
// lies and whether a look at the clock should start a scheduled backup. Local time is the
// libc zone (TZ), so daylight-saving gaps and repeats follow the PC's rules.
#pragma once

#include <cstdint>
#include <optional>

#include "records/records.h"

namespace hv {

// A calendar date of the Gregorian calendar; month 1 to 12, day 1 to 31.
struct LocalDate {
  int year = 1970;
  int month = 1;
  int day = 1;
  bool operator==(const LocalDate&) const = default;
};

// 0 = Sunday ... 6 = Saturday.
int weekday(const LocalDate& date);
int days_in_month(int year, int month);
LocalDate add_days(const LocalDate& date, int64_t days);

// Whether `date` is a planned backup day under the day rules of `settings.freq`: "daily",
// "weekly" (`days`), "dates" (`dates` as YYYY-MM-DD), "monthly" (`month_mode` "nth" with
// `month_nth` and `month_wday`, else the day rule with `month_day`; 0 or a day past the month's
// end is its last day). Any other freq has no days.
bool is_scheduled_day(const Settings& settings, const LocalDate& date);

// The instant of a local date and time of day (seconds after local midnight, carried into the
// following days when 86400 or more). A time that occurs twice is its first occurrence; one
// skipped by the clocks is the same time an hour later; when that is skipped as well (the zone
// dropped a whole day), it is the first instant after it.
int64_t local_instant(const LocalDate& date, int64_t seconds);

// The instant of the newest slot at or before `now` of an "hourly", "daily", "weekly",
// "monthly" or "dates" schedule, looking back at most 400 days; nothing for any other freq or
// when no slot lies in that span.
std::optional<int64_t> newest_slot(const Settings& settings, int64_t now);

// Whether a look at `now` starts a scheduled backup, given the `when` of the newest history
// record (`newest`) and of the newest good one (`last_good`), each 0 when there is none: never
// within 1800 s of the newest record; "plugged" after 72000 s without a good record; the slot
// kinds when the newest slot has come and no good record is at or after it.
bool backup_due(const Settings& settings, int64_t newest, int64_t last_good, int64_t now);

}  // namespace hv
