// Reading the settings the page sends, already parsed, and the day texts of the "dates"
// schedule.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "records/records.h"
#include "util/result.h"

namespace hv {

// The whole Settings from an object (unknown keys ignored, missing keys at their defaults) or
// from an array of the field values in order. The first wrong value refuses it all with the
// reader's text, such as "invalid type: string, expected a boolean".
Result<Settings> settings_from_value(const nlohmann::ordered_json& value);
Result<Settings> settings_from_value(const nlohmann::json& value);

// A day of the proleptic Gregorian calendar.
struct CalendarDay {
  int32_t year = 0;
  uint8_t month = 0;  // 1 to 12
  uint8_t day = 0;    // 1 to 31
  bool operator==(const CalendarDay&) const = default;
};

// The day a "%Y-%m-%d" text names: a year of one to four digits or a signed one of any length,
// a month and a day of one or two digits, white space allowed before each number and nothing
// after the day. Nothing when the text does not read in full or the day does not exist.
std::optional<CalendarDay> parse_day(std::string_view text);

}  // namespace hv
