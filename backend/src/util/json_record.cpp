/*
 * Builds the error texts and does the range-checked integer reads behind the header's templates.
 * Both readers branch on how the parser stored the number, compare it with the caller's bounds,
 * and only then cast, so no accepted value wraps. A wrong kind gives "invalid type", an integer
 * out of range "invalid value".
 */
#include "util/json_record.h"

namespace hv::json_detail {

std::string invalid_value(const Json& value, std::string_view expected) {
  return "invalid value: " + describe(value) + ", expected " + std::string(expected);
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "floating point";
    case Json::value_t::string:
      // Never a value: texts from the page may hold a password, and no value is echoed.
      return "string";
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
  // Also true for unsigned storage, so that case has to come first: 2^63 read as int64_t would
  // turn negative.
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    // The sign is tested before the cast: -1 would become 2^64-1 and pass as a u64.
    if (n < 0 || static_cast<std::uint64_t>(n) > max) return fail(invalid_value(value, expected));
    return static_cast<std::uint64_t>(n);
  }
  return fail(invalid_type(value, expected));
}

Result<std::int64_t, std::string> read_signed(const Json& value, std::int64_t min, std::int64_t max,
                                              std::string_view expected) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // Needs no test against min, as read_value passes the type's negative minimum; for an i8, 200
    // > 127 fails here.
    if (n > static_cast<std::uint64_t>(max)) return fail(invalid_value(value, expected));
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < min || n > max) return fail(invalid_value(value, expected));
    return n;
  }
  // Floating-point numbers end here too, even whole ones such as 1.0.
  return fail(invalid_type(value, expected));
}

}  // namespace hv::json_detail
