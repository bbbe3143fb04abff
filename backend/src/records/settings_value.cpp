/*
 * Turns parsed JSON into Settings and reads day texts by hand. parse_day drives one DayReader
 * through year, dash, month, dash and day. Each step takes what it accepts off the front of the
 * text, so the calls must keep that order, and the ranges are checked only once all three numbers
 * are read.
 */
#include "records/settings_value.h"

#include <limits>

#include "util/json_record.h"

namespace hv {
namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads the text left to right, as a strftime-style parser does.
class DayReader {
 public:
  explicit DayReader(std::string_view text) : rest_(text) {}

  // White space, then an optional sign only when `signed_any` (with any number of digits
  // after it), else 1 to `max_digits` digits.
  std::optional<int64_t> number(size_t max_digits, bool signed_any) {
    while (!rest_.empty() && is_space(rest_.front())) rest_.remove_prefix(1);
    bool negative = false;
    if (signed_any && !rest_.empty() && (rest_.front() == '+' || rest_.front() == '-')) {
      negative = rest_.front() == '-';
      rest_.remove_prefix(1);
      // A sign lifts the digit limit: "+12024-1-5" reads as the year 12024, while "12024-1-5"
      // stops after 1202 and fails at the dash.
      max_digits = std::numeric_limits<size_t>::max();
    }
    int64_t value = 0;
    size_t digits = 0;
    while (digits < max_digits && !rest_.empty() && is_digit(rest_.front())) {
      value = value * 10 + (rest_.front() - '0');
      // Checked after each digit, so the product above starts from at most the int32 maximum and
      // cannot overflow int64, however many digits a signed year has.
      if (value > std::numeric_limits<int32_t>::max()) return std::nullopt;
      rest_.remove_prefix(1);
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    return negative ? -value : value;
  }

  bool literal(char c) {
    if (rest_.empty() || rest_.front() != c) return false;
    rest_.remove_prefix(1);
    return true;
  }

  bool at_end() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// Holds for year 0 and negative years too: the remainder of a multiple is 0 whatever its sign.
bool is_leap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int64_t year, int64_t month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

}  // namespace

Result<Settings> settings_from_value(const nlohmann::ordered_json& value) {
  return from_json<Settings>(value);
}

Result<Settings> settings_from_value(const nlohmann::json& value) {
  return from_json<Settings>(nlohmann::ordered_json(value));
}

std::optional<CalendarDay> parse_day(std::string_view text) {
  DayReader reader(text);
  std::optional<int64_t> year = reader.number(4, true);
  if (!year || !reader.literal('-')) return std::nullopt;
  std::optional<int64_t> month = reader.number(2, false);
  if (!month || !reader.literal('-')) return std::nullopt;
  std::optional<int64_t> day = reader.number(2, false);
  if (!day || !reader.at_end()) return std::nullopt;
  // The month is tested first because days_in_month uses it as an index: 0 or 13 would read
  // outside kDays. "2023-2-29" is refused here, as that February has 28 days.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) {
    return std::nullopt;
  }
  return CalendarDay{.year = static_cast<int32_t>(*year),
                     .month = static_cast<uint8_t>(*month),
                     .day = static_cast<uint8_t>(*day)};
}

}  // namespace hv
