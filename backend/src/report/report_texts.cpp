/*
 * Turns counts, times and month keys into English words and folder paths into comparable keys.
 * Times pass through the C library for the local date, while month names come from a fixed table,
 * which keeps the locale out. Path comparisons all go through folder_key, so two spellings of one
 * folder match wherever the keys are compared.
 */
#include "report/report_texts.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <optional>
#include <utility>

#include "records/now.h"
#include "util/unicode.h"

namespace hv {
namespace {

constexpr std::array<std::string_view, 12> kMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

struct LocalDate {
  int year = 0;
  int month = 0;  // 1-12
  int day = 0;
};

std::optional<LocalDate> local_date(int64_t unix_seconds) {
  auto t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // A time with no UTC date (its year beyond int) has no local date either.
  if (!::gmtime_r(&t, &tm) || !::localtime_r(&t, &tm)) return std::nullopt;
  return LocalDate{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

// Days since 1970-01-01 of a calendar date.
int64_t day_number(const LocalDate& date) {
  // The local date is counted as if it were UTC, where each day has 86,400 seconds. Subtracting
  // two such numbers gives calendar days even across a clock change, when a local day lasts 23 or
  // 25 hours.
  std::tm tm{};
  tm.tm_year = date.year - 1900;
  tm.tm_mon = date.month - 1;
  tm.tm_mday = date.day;
  int64_t seconds = ::timegm(&tm);
  // Rounds down for dates before 1970 as well: -86,400 seconds gives day -1.
  return seconds >= 0 ? seconds / 86'400 : -((-seconds + 86'399) / 86'400);
}

// A whole decimal number: an optional "+", then digits only, within 64 bits.
std::optional<uint64_t> whole_number(std::string_view text) {
  // from_chars takes no leading "+", so it is removed here; a second sign still fails.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Stopping before the end means other characters follow, so "03-05" is refused.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

std::string count_text(uint64_t files) {
  return files == 1 ? "1 file" : thousands_text(files) + " files";
}

std::string day_text(int64_t unix_seconds) {
  std::optional<LocalDate> date = local_date(unix_seconds);
  std::optional<LocalDate> today = local_date(unix_now());
  if (!date || !today) return "";
  // Negative for a date after today, which then falls through to the written-out date.
  int64_t days_ago = day_number(*today) - day_number(*date);
  if (days_ago == 0) return "Today";
  if (days_ago == 1) return "Yesterday";
  std::string text = std::string(kMonthNames[date->month - 1]) + " " + std::to_string(date->day);
  if (date->year != today->year) text += ", " + std::to_string(date->year);
  return text;
}

std::string day_time_text(int64_t unix_seconds) {
  auto t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // The second call overwrites what the first put into tm, so the fields below are local time.
  if (!::gmtime_r(&t, &tm) || !::localtime_r(&t, &tm)) return "";
  // Hours 0 and 12 both read as 12: 0:05 becomes 12:05 AM and 14:07 becomes 2:07 PM.
  int hour = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  std::string minutes = (tm.tm_min < 10 ? "0" : "") + std::to_string(tm.tm_min);
  return std::string(kMonthNames[tm.tm_mon]) + " " + std::to_string(tm.tm_mday) + " at " +
         std::to_string(hour) + ":" + minutes + (tm.tm_hour < 12 ? " AM" : " PM");
}

std::string month_text(std::string_view key) {
  // Only the first dash splits the key: "2024-03" gives month 3 and the year text "2024", which is
  // copied unchecked.
  size_t dash = key.find('-');
  if (dash == std::string_view::npos) return std::string(key);
  std::optional<uint64_t> month = whole_number(key.substr(dash + 1));
  if (!month || *month < 1 || *month > 12) return std::string(key);
  return std::string(kMonthNames[*month - 1]) + " " + std::string(key.substr(0, dash));
}

std::string folder_key(std::string_view path) {
  std::string text = utf8_lossy(path);
  std::ranges::replace(text, '/', '\\');
  while (text.ends_with('\\')) text.pop_back();
  return to_lower(text);
}

bool is_in_backup(const std::vector<std::string>& folders, std::string_view path) {
  std::string key = folder_key(path);
  return std::ranges::any_of(folders, [&](const std::string& folder) {
    std::string inside = folder_key(folder);
    if (key == inside) return true;
    // The added separator stops C:\Photos from claiming C:\Photos2, while C:\Photos\2024 still
    // counts as inside.
    inside += '\\';
    return key.starts_with(inside);
  });
}

void sort_folder_names(std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(names.size());
  // Each name is lowered once, not at every comparison, and moved out of the list; the last loop
  // moves them back in sorted order.
  for (std::string& name : names) keyed.emplace_back(to_lower(name), std::move(name));
  // UTF-8 bytes compared unsigned keep the order of their code points.
  std::ranges::stable_sort(keyed, {}, &std::pair<std::string, std::string>::first);
  for (size_t i = 0; i < names.size(); ++i) names[i] = std::move(keyed[i].second);
}

}  // namespace hv
