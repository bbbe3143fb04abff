// The one strict JSON reader for our own files and the page's arguments, and the writers that
// go with it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/result.h"

namespace hv {

// Reads exactly one JSON value surrounded by optional white space (space, tab, LF, CR).
// Refuses a leading byte-order mark, a key repeated within one object, comments, trailing
// commas, raw control characters in strings, invalid UTF-8, nesting deeper than 128 levels and
// anything after the value. Integers stay integers (signed or unsigned); a number with a
// fraction or exponent is a float. Error texts never quote any part of the input.
Result<nlohmann::ordered_json, std::string> parse_strict(std::string_view text);

// Two-space indent, LF line ends, no trailing newline. Non-ASCII is written as raw UTF-8,
// control characters as \b \f \n \r \t or \u00xx, and invalid UTF-8 in strings as U+FFFD.
// Never throws on string content.
std::string dump_pretty(const nlohmann::ordered_json& value);

// The same string rules as dump_pretty, without any white space between tokens.
std::string dump_compact(const nlohmann::ordered_json& value);

}  // namespace hv
