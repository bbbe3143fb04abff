/*
 * Checks the wording helpers of the report: numbers, months, days, and the folder comparison and
 * sorting behind its lists. Most tests are tables of an input and its exact text. The day texts
 * also depend on the time zone and the current time, so that test fixes both before it asks for
 * any.
 */
#include "report/report_texts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "testing/zone_guard.h"

namespace hv {
namespace {

using testing::utc;
using testing::ZoneGuard;

TEST(ReportTexts, ThousandsAndCounts) {
  struct Case {
    uint64_t n;
    const char* thousands;
    const char* count;
  };
  // The singular is for exactly 1; zero takes the plural. The last row is the largest 64-bit
  // value, with 20 digits and six commas.
  const Case kCases[] = {
      {0, "0", "0 files"},
      {1, "1", "1 file"},
      {999, "999", "999 files"},
      {1000, "1,000", "1,000 files"},
      {1234567, "1,234,567", "1,234,567 files"},
      {std::numeric_limits<uint64_t>::max(), "18,446,744,073,709,551,615",
       "18,446,744,073,709,551,615 files"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(thousands_text(c.n), c.thousands) << c.n;
    EXPECT_EQ(count_text(c.n), c.count) << c.n;
  }
}

TEST(ReportTexts, MonthKeys) {
  struct Case {
    const char* key;
    const char* text;
  };
  // The key is split at its first dash and the rest must be a number from 1 to 12, where a plus
  // sign and leading zeros are accepted; anything else returns the key unchanged. Splitting at the
  // last dash would turn "2024-03-01" into a January. The long number is 2^64 + 1, which would
  // wrap around to 1 and also read as January if overflow went unnoticed.
  const Case kCases[] = {
      {"2024-03", "March 2024"},  {"2024-12", "December 2024"},
      {"2024-1", "January 2024"}, {"2024-+7", "July 2024"},
      {"2024-007", "July 2024"},  {"-05", "May "},
      {"2024-13", "2024-13"},     {"2024-0", "2024-0"},
      {"2024-", "2024-"},         {"March", "March"},
      {"2024-3a", "2024-3a"},     {"2024-03-01", "2024-03-01"},
      {"2024-+", "2024-+"},       {"2024--3", "2024--3"},
      {"2024- 3", "2024- 3"},     {"2024-18446744073709551617", "2024-18446744073709551617"},
  };
  for (const Case& c : kCases) EXPECT_EQ(month_text(c.key), c.text) << c.key;
}

TEST(ReportTexts, DaysInLocalTimeWithEnglishMonths) {
  // New York, 2024-03-10 09:00 local (the morning summer time began).
  ZoneGuard zone("America/New_York");
  platform::ManualClock clock(utc(2024, 3, 10, 13, 0) * 1000);
  platform::ScopedClock installed(clock);
  struct Case {
    int64_t t;
    const char* text;
  };
  // Days are compared by local calendar date, not by elapsed time: 04:59 UTC is only about eight
  // hours before the clock's 13:00, yet it is yesterday. The year is added when it differs from
  // the current local one. A time too large to convert gives an empty text.
  const Case kCases[] = {
      {utc(2024, 3, 10, 5, 0), "Today"},       // 00:00 local, before the change
      {utc(2024, 3, 10, 4, 59), "Yesterday"},  // 23:59 local the day before
      {utc(2024, 3, 9, 5, 0), "Yesterday"},
      {utc(2024, 3, 9, 4, 59), "March 8"},
      {utc(2024, 1, 1, 5, 0), "January 1"},
      {utc(2024, 1, 1, 4, 0), "December 31, 2023"},  // still 2023 in New York
      {utc(2024, 3, 11, 12, 0), "March 11"},         // after today, worded as a date
      {utc(2025, 9, 5, 12, 0), "September 5, 2025"},
      {std::numeric_limits<int64_t>::max(), ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(day_text(c.t), c.text) << c.t;
}

TEST(ReportTexts, FolderKeysAndWhatLiesInTheBackup) {
  EXPECT_EQ(folder_key("D:\\"), "d:");
  EXPECT_EQ(folder_key("C:/Users/Ann/"), "c:\\users\\ann");
  EXPECT_EQ(folder_key("C:\\Users\\ÅSA\\\\"), "c:\\users\\åsa");
  EXPECT_EQ(folder_key("C:\\a\xff"), "c:\\a\xEF\xBF\xBD");

  // Both sides are compared as folder keys, so slashes, case and trailing separators do not
  // matter. A match must end at a separator, or "C:\Users\Anna" would count as inside
  // "C:\Users\Ann".
  const std::vector<std::string> folders = {"c:/users/ann/", "D:\\"};
  struct Case {
    const char* path;
    bool in;
  };
  const Case kCases[] = {
      {"C:\\Users\\Ann", true}, {"C:\\Users\\Ann\\Music", true}, {"C:\\Users\\Anna", false},
      {"C:\\Users", false},     {"d:\\Games\\x", true},          {"E:\\", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(is_in_backup(folders, c.path), c.in) << c.path;
  EXPECT_FALSE(is_in_backup({}, "C:\\"));
}

TEST(ReportTexts, FolderNamesSortByLowerCaseAndKeepTies) {
  // "Games" stays ahead of "GAMES" because equal lower-case names keep their input order. "Ärger"
  // comes last since ä lies above the ASCII letters; no language's alphabet is applied.
  std::vector<std::string> names = {"photos", "Games", "Ärger", "b", "GAMES", "Photos 2", "a"};
  sort_folder_names(names);
  EXPECT_EQ(names,
            (std::vector<std::string>{"a", "b", "Games", "GAMES", "photos", "Photos 2", "Ärger"}));
}

}  // namespace
}  // namespace hv
