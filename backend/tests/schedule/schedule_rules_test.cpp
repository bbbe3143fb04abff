/*
 * Checks the schedule rules in three layers: whether a date is a backup day, which slot is the
 * newest at a given moment, and whether a backup is due given the run history. Settings are in
 * local time while moments are UTC seconds, so the slot and due tests set a time zone before they
 * call the rules. The hardest rows lie where the clocks change or a whole date is missing from the
 * calendar.
 */
#include "schedule/schedule_rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "testing/zone_guard.h"

namespace hv {
namespace {

using hv::testing::utc;
using hv::testing::ZoneGuard;

constexpr const char* kBerlin = "Europe/Berlin";
constexpr const char* kNewYork = "America/New_York";

// The default time of 1200 minutes is 20:00 local. The tweak runs last, so it can replace that
// time as well as add fields of its own.
Settings schedule(std::string freq, std::function<void(Settings&)> tweak = {}) {
  Settings s;
  s.freq = std::move(freq);
  s.at_min = 1200;
  if (tweak) tweak(s);
  return s;
}

TEST(ScheduleDays, CalendarHelpers) {
  // Weekdays count from Sunday as 0, so 1 January 1970, a Thursday, is 4. The 1969 date lies
  // before the epoch, where a plain remainder of a negative day count could come out negative.
  // 2100 is no leap year because it divides by 100 but not by 400; 2000 divides by both.
  EXPECT_EQ(weekday({1970, 1, 1}), 4);
  EXPECT_EQ(weekday({2026, 3, 2}), 1);
  EXPECT_EQ(weekday({1969, 12, 28}), 0);
  EXPECT_EQ(days_in_month(2024, 2), 29);
  EXPECT_EQ(days_in_month(2100, 2), 28);
  EXPECT_EQ(days_in_month(2000, 2), 29);
  EXPECT_EQ(add_days({2026, 3, 1}, -1), (LocalDate{2026, 2, 28}));
  EXPECT_EQ(add_days({2025, 12, 31}, 1), (LocalDate{2026, 1, 1}));
}

TEST(ScheduleDays, DayRulesOfEachKind) {
  struct Case {
    const char* what;
    Settings settings;
    LocalDate date;
    bool scheduled;
  };
  // Takes the fields of both monthly modes at once; the mode decides which of them count, and the
  // rows fill the others with harmless values.
  auto monthly = [](std::string mode, int day, int nth, int wday) {
    return schedule("monthly", [=](Settings& s) {
      s.month_mode = mode;
      s.month_day = static_cast<uint8_t>(day);
      s.month_nth = static_cast<uint8_t>(nth);
      s.month_wday = static_cast<uint8_t>(wday);
    });
  };
  auto weekly = [](std::vector<uint8_t> days) {
    return schedule("weekly", [=](Settings& s) { s.days = days; });
  };
  auto dates = [](std::vector<std::string> list) {
    return schedule("dates", [=](Settings& s) { s.dates = list; });
  };
  // 10 June 2026 is a Wednesday and 2 March 2026 a Monday. Weekday 10 must match nothing: 13 June
  // is a Saturday, which would match if 10 were cut down to 6. A month day beyond the end moves to
  // the last day, so 31 gives 30 April. The "Nth" row would fail under the nth rule, since 15
  // February is the third Sunday and the row asks for the first. Dates are compared as zero-padded
  // text, so "2026-3-7" does not match.
  const Case cases[] = {
      {"daily", schedule("daily"), {2026, 6, 10}, true},
      {"weekly Wednesday", weekly({3}), {2026, 6, 10}, true},
      {"weekly other day", weekly({1, 5}), {2026, 6, 10}, false},
      {"weekly empty", weekly({}), {2026, 6, 10}, false},
      {"weekly past Saturday", weekly({10}), {2026, 6, 13}, false},
      {"dates exact text", dates({"2026-03-07"}), {2026, 3, 7}, true},
      {"dates without zeros", dates({"2026-3-7"}), {2026, 3, 7}, false},
      {"day 31 in April", monthly("day", 31, 1, 0), {2026, 4, 30}, true},
      {"day 31 not on 29 April", monthly("day", 31, 1, 0), {2026, 4, 29}, false},
      {"day 0 is the last", monthly("day", 0, 1, 0), {2026, 2, 28}, true},
      {"day 29 in February", monthly("day", 29, 1, 0), {2026, 2, 28}, true},
      {"day 15", monthly("day", 15, 1, 0), {2026, 2, 15}, true},
      {"odd mode is the day rule", monthly("Nth", 15, 1, 0), {2026, 2, 15}, true},
      {"5th Monday is the last", monthly("nth", 1, 5, 1), {2026, 3, 30}, true},
      {"5th Monday not the 4th", monthly("nth", 1, 5, 1), {2026, 3, 23}, false},
      {"nth 0 as 1", monthly("nth", 1, 0, 1), {2026, 3, 2}, true},
      {"2nd Monday", monthly("nth", 1, 2, 1), {2026, 3, 9}, true},
      {"2nd Monday wrong week", monthly("nth", 1, 2, 1), {2026, 3, 16}, false},
      {"nth wrong weekday", monthly("nth", 1, 1, 2), {2026, 3, 2}, false},
      {"capital Daily", schedule("Daily"), {2026, 6, 10}, false},
      {"hourly has no days", schedule("hourly"), {2026, 6, 10}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_scheduled_day(c.settings, c.date), c.scheduled) << c.what;
  }
}

TEST(ScheduleSlots, NewestSlotOfEveryRuleInTwoZones) {
  struct Case {
    const char* what;
    const char* tz;
    Settings settings;
    int64_t now;
    std::optional<int64_t> slot;
  };
  auto daily_at = [](uint32_t at) {
    return schedule("daily", [=](Settings& s) { s.at_min = at; });
  };
  auto hourly = [](uint32_t every) {
    return schedule("hourly", [=](Settings& s) { s.every_hours = every; });
  };
  // Berlin in summer is two hours ahead of UTC, so 20:00 is 18:00 UTC. New York in winter is five
  // behind, so its 20:00 slot carries the next UTC date: the slot of 14 January is 01:00 UTC on
  // the 15th. A slot counts from its own second on, but not one second earlier. Hourly slots are
  // counted from local midnight: every 5 hours gives 0, 5, 10, 15 and 20, so at 14:59 the newest
  // is 10:00, and a step of 30 leaves midnight alone.
  const Case cases[] = {
      {"daily, before today's time", kBerlin, daily_at(1200), utc(2026, 6, 10, 8, 0),
       utc(2026, 6, 9, 18, 0)},
      {"daily, in the minute itself", kBerlin, daily_at(1200), utc(2026, 6, 10, 18, 0),
       utc(2026, 6, 10, 18, 0)},
      {"daily, a second before", kNewYork, daily_at(1200), utc(2026, 1, 16, 0, 59, 59),
       utc(2026, 1, 15, 1, 0)},
      {"at_min past the day is 23:59", kBerlin, daily_at(1500), utc(2026, 6, 10, 21, 59),
       utc(2026, 6, 10, 21, 59)},
      {"hourly 0 is every hour", kBerlin, hourly(0), utc(2026, 6, 10, 8, 30),
       utc(2026, 6, 10, 8, 0)},
      {"hourly 5 at 14:59", kBerlin, hourly(5), utc(2026, 6, 10, 12, 59), utc(2026, 6, 10, 8, 0)},
      {"hourly 5 at 15:00", kBerlin, hourly(5), utc(2026, 6, 10, 13, 0), utc(2026, 6, 10, 13, 0)},
      {"hourly 30 is midnight", kNewYork, hourly(30), utc(2026, 1, 16, 4, 0),
       utc(2026, 1, 15, 5, 0)},
      {"weekly on the last Monday", kBerlin, schedule("weekly", [](Settings& s) { s.days = {1}; }),
       utc(2026, 6, 10, 8, 0), utc(2026, 6, 8, 18, 0)},
      {"weekly without days", kBerlin, schedule("weekly", [](Settings& s) { s.days = {}; }),
       utc(2026, 6, 10, 8, 0), std::nullopt},
      {"monthly 31 falls on 30 April", kBerlin,
       schedule("monthly", [](Settings& s) { s.month_day = 31; }), utc(2026, 5, 1, 8, 0),
       utc(2026, 4, 30, 18, 0)},
      {"monthly 0 is the last day", kNewYork,
       schedule("monthly", [](Settings& s) { s.month_day = 0; }), utc(2026, 3, 5, 15, 0),
       utc(2026, 3, 1, 1, 0)},
      {"5th Monday is the last Monday", kBerlin,
       schedule("monthly",
                [](Settings& s) {
                  s.month_mode = "nth";
                  s.month_nth = 5;
                  s.month_wday = 1;
                }),
       utc(2026, 4, 1, 8, 0), utc(2026, 3, 30, 18, 0)},
      {"nth 0 is the first", kNewYork,
       schedule("monthly",
                [](Settings& s) {
                  // Zero is taken as the first, here Monday 2 March. At 20:00 in New York that is
                  // already 01:00 UTC on the 3rd.
                  s.month_mode = "nth";
                  s.month_nth = 0;
                  s.month_wday = 1;
                }),
       utc(2026, 3, 5, 15, 0), utc(2026, 3, 3, 1, 0)},
      {"picked date", kNewYork,
       schedule("dates",
                [](Settings& s) {
                  // Both dates have passed by 10 March, and the later one wins. The two rows after
                  // this one pin how far back the search goes: 3 February 2025 is 400 days before
                  // and still found, the day before it is not.
                  s.dates = {"2025-12-24", "2026-03-07"};
                }),
       utc(2026, 3, 10, 15, 0), utc(2026, 3, 8, 1, 0)},
      {"date 400 days back", kNewYork,
       schedule("dates", [](Settings& s) { s.dates = {"2025-02-03"}; }), utc(2026, 3, 10, 15, 0),
       utc(2025, 2, 4, 1, 0)},
      {"date 401 days back", kNewYork,
       schedule("dates", [](Settings& s) { s.dates = {"2025-02-02"}; }), utc(2026, 3, 10, 15, 0),
       std::nullopt},
      {"manual", kBerlin, schedule("manual"), utc(2026, 6, 10, 8, 0), std::nullopt},
      {"plugged has no slots", kBerlin, schedule("plugged"), utc(2026, 6, 10, 8, 0), std::nullopt},
      {"capital Daily", kBerlin, schedule("Daily"), utc(2026, 6, 10, 8, 0), std::nullopt},
      // Clocks forward: 02:30 is served as 03:30 summer time.
      {"skipped hour, Berlin", kBerlin, daily_at(150), utc(2026, 3, 29, 10, 0),
       utc(2026, 3, 29, 1, 30)},
      {"skipped hour, New York", kNewYork, daily_at(150), utc(2026, 3, 8, 16, 0),
       utc(2026, 3, 8, 7, 30)},
      {"hourly slot in the skipped hour", kBerlin, hourly(2), utc(2026, 3, 29, 1, 10),
       utc(2026, 3, 29, 1, 0)},
      // Clocks back: the first of the two occurrences counts.
      {"repeated hour, Berlin", kBerlin, daily_at(150), utc(2026, 10, 25, 11, 0),
       utc(2026, 10, 25, 0, 30)},
      {"repeated hour, New York", kNewYork, daily_at(90), utc(2026, 11, 1, 17, 0),
       utc(2026, 11, 1, 5, 30)},
      {"repeated hour, seen in its second pass", kNewYork, daily_at(90), utc(2026, 11, 1, 6, 45),
       utc(2026, 11, 1, 5, 30)},
      // Samoa skipped 30 December 2011: its slot falls on the first instant of the 31st.
      {"skipped day", "Pacific/Apia", daily_at(1200), utc(2011, 12, 30, 20, 0),
       utc(2011, 12, 30, 10, 0)},
      {"day after the skipped day", "Pacific/Apia", daily_at(1200), utc(2011, 12, 31, 7, 0),
       utc(2011, 12, 31, 6, 0)},
  };
  // The guard lives for one pass of the loop, so the zone is in place before newest_slot converts
  // any time and does not carry over to the next row.
  for (const Case& c : cases) {
    ZoneGuard zone(c.tz);
    EXPECT_EQ(newest_slot(c.settings, c.now), c.slot) << c.what;
  }
}

TEST(ScheduleDue, HistoryClockAndGuard) {
  ZoneGuard zone(kBerlin);
  // Berlin is on summer time, so this is 10:00 local and today's 20:00 slot is still to come.
  const int64_t ten_am = utc(2026, 6, 10, 8, 0);
  const int64_t slot = utc(2026, 6, 9, 18, 0);  // yesterday 20:00
  struct Case {
    const char* what;
    Settings settings;
    // All three are UTC seconds. newest is the last run of any outcome and last_good the last one
    // that succeeded, so a failed run shows as a newest with an older last_good; 0 means there was
    // none.
    int64_t newest, last_good, now;
    bool due;
  };
  const Settings daily = schedule("daily");
  const Settings plugged = schedule("plugged");
  // A slot is served by a good run at or after it: equal is enough, one second earlier is not. A
  // failed run does not serve the slot but delays the next try: 600 seconds later it still holds
  // back, 1800 seconds later it no longer does. The plugged kind has no slots and looks at the age
  // of the last good run instead; 72000 seconds is 20 hours, and the backup is due only once that
  // is exceeded.
  const Case cases[] = {
      {"fresh setup finds yesterday's slot", daily, 0, 0, ten_am, true},
      {"a good copy after the slot serves it", daily, slot + 180, slot + 180, ten_am, false},
      {"a good run exactly at the slot serves it", daily, slot, slot, ten_am, false},
      {"a good run before the slot does not", daily, slot - 1, slot - 1, ten_am, true},
      {"failed run 10 min ago holds back", daily, ten_am - 600, 0, ten_am, false},
      {"failed run 30 min ago no longer", daily, ten_am - 1800, 0, ten_am, true},
      {"plugged at 72000 s", plugged, ten_am - 72000, ten_am - 72000, ten_am, false},
      {"plugged at 72001 s", plugged, ten_am - 72001, ten_am - 72001, ten_am, true},
      {"plugged never backed up", plugged, 0, 0, ten_am, true},
      {"manual", schedule("manual"), 0, 0, ten_am, false},
      {"unknown kind", schedule("Daily"), 0, 0, ten_am, false},
      {"weekly without days", schedule("weekly", [](Settings& s) { s.days = {}; }), 0, 0, ten_am,
       false},
      // 02:30 on the day clocks go forward is served at 03:30 summer time, not earlier.
      {"moved slot not yet come", schedule("daily", [](Settings& s) { s.at_min = 150; }), 0, 0,
       utc(2026, 3, 29, 1, 10), false},
      {"moved slot come", schedule("daily", [](Settings& s) { s.at_min = 150; }), 0, 0,
       utc(2026, 3, 29, 1, 30), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(backup_due(c.settings, c.newest, c.last_good, c.now), c.due) << c.what;
  }
}

TEST(ScheduleDue, SkippedDayIsServedOnce) {
  ZoneGuard zone("Pacific/Apia");
  const Settings daily = schedule("daily");
  // Samoa went from the end of 29 December straight to the 31st, at 10:00 UTC on the 30th. The
  // slot of the missing 30th falls on this instant, so it is still owed later that morning.
  const int64_t first_instant = utc(2011, 12, 30, 10, 0);
  const int64_t morning = utc(2011, 12, 30, 20, 0);  // 31 December 10:00 local
  EXPECT_TRUE(backup_due(daily, 0, 0, morning));
  // Served by a run right after the jump; half an hour and more later it stays served.
  int64_t ran = first_instant + 120;
  // Starts 1800 seconds after the run, when a recent run alone no longer holds a backup back, so a
  // false answer here means the slot counts as served. The loop ends before 06:00 UTC, which is
  // 20:00 local on the 31st, because that day's own slot would then be due.
  for (int64_t now = ran + 1800; now < utc(2011, 12, 31, 6, 0); now += 1800) {
    EXPECT_FALSE(backup_due(daily, ran, ran, now)) << now;
  }
}

}  // namespace
}  // namespace hv
