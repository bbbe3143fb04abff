#include "schedule/schedule_rules.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <limits>
#include <string>

namespace hv {
namespace {

constexpr int64_t kDay = 86400;
constexpr int64_t kHour = 3600;
constexpr int kDaysSearched = 401;
constexpr int64_t kGuardSeconds = 1800;
constexpr int64_t kPluggedSeconds = 72000;

int64_t days_from_civil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

LocalDate civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {static_cast<int>(yoe + era * 400 + (m <= 2)), m, d};
}

// now - then, saturated, so stored times far out of range cannot wrap around.
int64_t elapsed(int64_t now, int64_t then) {
  int64_t out;
  if (__builtin_sub_overflow(now, then, &out)) {
    return then < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

struct LocalClock {
  LocalDate date;
  int64_t seconds = 0;  // since local midnight, as the clock on the wall reads
};

std::optional<LocalClock> local_clock(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (!::localtime_r(&tt, &tm)) return std::nullopt;
  return LocalClock{{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday},
                    tm.tm_hour * kHour + tm.tm_min * 60 + tm.tm_sec};
}

// The local date and time of an instant as seconds of one running count, so that wall times
// compare and subtract like instants.
int64_t wall_of(int64_t t) {
  std::optional<LocalClock> local = local_clock(t);
  if (!local) return t;
  const LocalDate& d = local->date;
  return days_from_civil(d.year, d.month, d.day) * kDay + local->seconds;
}

// The earliest instant whose wall time is `wall`; nothing when the clocks skip it. Every offset
// in force within a day of it is tried.
std::optional<int64_t> first_instant_at(int64_t wall) {
  std::optional<int64_t> found;
  for (int64_t probe : {wall - kDay, wall - 3 * kHour, wall, wall + 3 * kHour, wall + kDay}) {
    int64_t offset = wall_of(probe) - probe;
    int64_t t = wall - offset;
    if (wall_of(t) == wall && (!found || t < *found)) found = t;
  }
  return found;
}

// The first instant whose wall time lies after `wall`, for a wall time the clocks jumped over.
int64_t first_instant_after(int64_t wall) {
  int64_t before = wall - 2 * kDay;  // zone offsets stay within a day either way
  int64_t after = wall + 2 * kDay;
  while (after - before > 1) {
    int64_t mid = before + (after - before) / 2;
    if (wall_of(mid) > wall) {
      after = mid;
    } else {
      before = mid;
    }
  }
  return after;
}

bool is_slot_kind(const std::string& freq) {
  return freq == "daily" || freq == "weekly" || freq == "monthly" || freq == "dates";
}

}  // namespace

int weekday(const LocalDate& date) {
  int64_t z = days_from_civil(date.year, date.month, date.day);
  return static_cast<int>(z >= -4 ? (z + 4) % 7 : (z + 5) % 7 + 6);
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

LocalDate add_days(const LocalDate& date, int64_t days) {
  return civil_from_days(days_from_civil(date.year, date.month, date.day) + days);
}

bool is_scheduled_day(const Settings& settings, const LocalDate& date) {
  const std::string& freq = settings.freq;
  if (freq == "daily") return true;
  if (freq == "weekly") {
    int wd = weekday(date);
    return std::find(settings.days.begin(), settings.days.end(), wd) != settings.days.end();
  }
  if (freq == "dates") {
    char text[32];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02d", date.year, date.month, date.day);
    return std::find(settings.dates.begin(), settings.dates.end(), text) != settings.dates.end();
  }
  if (freq == "monthly") {
    int n = days_in_month(date.year, date.month);
    if (settings.month_mode == "nth") {
      if (weekday(date) != settings.month_wday) return false;
      int nth = std::max<int>(settings.month_nth, 1);
      return nth <= 4 ? (date.day - 1) / 7 + 1 == nth : date.day + 7 > n;
    }
    int day = settings.month_day;
    return day == 0 || day >= n ? date.day == n : date.day == day;
  }
  return false;
}

int64_t local_instant(const LocalDate& date, int64_t seconds) {
  int64_t wall = days_from_civil(date.year, date.month, date.day) * kDay + seconds;
  if (auto t = first_instant_at(wall)) return *t;
  if (auto t = first_instant_at(wall + kHour)) return *t;
  return first_instant_after(wall);
}

std::optional<int64_t> newest_slot(const Settings& settings, int64_t now) {
  // localtime_r need not look at TZ again; tzset makes a changed zone count.
  ::tzset();
  std::optional<LocalClock> local = local_clock(now);
  if (!local) return std::nullopt;
  if (settings.freq == "hourly") {
    int64_t hours = std::clamp<int64_t>(settings.every_hours, 1, 24);
    int64_t step = 60 * hours;
    int64_t minute = local->seconds / 60;
    return local_instant(local->date, (minute - minute % step) * 60);
  }
  if (!is_slot_kind(settings.freq)) return std::nullopt;
  int64_t slot_seconds = std::min<int64_t>(settings.at_min, 1439) * 60;
  for (int back = 0; back < kDaysSearched; ++back) {
    if (back == 0 && local->seconds < slot_seconds) continue;
    LocalDate day = add_days(local->date, -back);
    if (is_scheduled_day(settings, day)) return local_instant(day, slot_seconds);
  }
  return std::nullopt;
}

bool backup_due(const Settings& settings, int64_t newest, int64_t last_good, int64_t now) {
  if (elapsed(now, newest) < kGuardSeconds) return false;
  if (settings.freq == "plugged") return elapsed(now, last_good) > kPluggedSeconds;
  std::optional<int64_t> slot = newest_slot(settings, now);
  // A slot moved past a skipped hour is served from its moved instant on, not before.
  return slot && last_good < *slot && *slot <= now;
}

}  // namespace hv
