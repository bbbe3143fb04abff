#include "util/json_record.h"

#include <charconv>
#include <cmath>

namespace hv::json_detail {
namespace {

// Shortest text that reads back as the same double, written the way error texts elsewhere show
// floats: "1.0", "0.001", "1e16", "1.5e-7".
std::string format_float(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  std::string out = std::signbit(x) ? "-" : "";
  if (x == 0) return out + "0.0";

  char buffer[32];
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, std::fabs(x), std::chars_format::scientific);
  const std::string_view text(buffer, written.ptr - buffer);
  const std::size_t e = text.find('e');
  std::string digits(text.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);  // the decimal point
  int exponent = 0;
  const char* exponent_begin = text.data() + e + 1;
  if (*exponent_begin == '+') ++exponent_begin;
  std::from_chars(exponent_begin, text.data() + text.size(), exponent);

  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  if (point >= length && point <= 16) {
    return out + digits + std::string(point - length, '0') + ".0";
  }
  if (point > 0 && point <= 16) {
    return out + digits.substr(0, point) + "." + digits.substr(point);
  }
  if (point > -5 && point <= 0) return out + "0." + std::string(-point, '0') + digits;
  if (length > 1) digits.insert(1, ".");
  return out + digits + "e" + std::to_string(exponent);
}

std::string invalid_value(const Json& value, std::string_view expected) {
  return "invalid value: " + describe(value) + ", expected " + std::string(expected);
}

}  // namespace

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + format_float(value.get<double>()) + "`";
    case Json::value_t::string:
      return "string";  // never the content: it may be a password
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      break;
  }
  return "discarded value";
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

Result<std::uint64_t, std::string> read_unsigned(const Json& value, std::uint64_t max,
                                                 std::string_view expected) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > max) return fail(invalid_value(value, expected));
    return n;
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > max) return fail(invalid_value(value, expected));
    return static_cast<std::uint64_t>(n);
  }
  return fail(invalid_type(value, expected));
}

Result<std::int64_t, std::string> read_signed(const Json& value, std::int64_t min, std::int64_t max,
                                              std::string_view expected) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(max)) return fail(invalid_value(value, expected));
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < min || n > max) return fail(invalid_value(value, expected));
    return n;
  }
  return fail(invalid_type(value, expected));
}

}  // namespace hv::json_detail
