// The one strict JSON reader for our own files and the page's arguments, and the writers that
// go with it.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/result.h"

namespace hv {

// Which members of a document its reader uses. A member whose key the reader does not know is
// skipped while parsing: its value is checked for syntax alone, kept nowhere, and may nest to
// any depth and repeat its key, so what an unknown key holds never makes a file unreadable.
class JsonShape {
 public:
  // The shape of the member `key` of an object, or null when the reader skips that member.
  virtual const JsonShape* member(std::string_view key) const = 0;
  // The shape of the element at `index` of an array.
  virtual const JsonShape* element(std::size_t index) const = 0;

 protected:
  ~JsonShape() = default;
};

// Keeps every member and element.
const JsonShape& keep_all_shape();

// Reads exactly one JSON value surrounded by optional white space (space, tab, LF, CR).
// Refuses a leading byte-order mark, a key repeated within one object, comments, trailing
// commas, raw control characters in strings, invalid UTF-8, nesting deeper than 128 levels and
// anything after the value. Members that `shape` skips are left out of the result and of the
// repeat and depth checks. Integers stay integers (signed or unsigned); a number with a
// fraction or exponent is a float. Error texts never quote any part of the input. The parse
// never recurses, so no input can exhaust the stack.
Result<nlohmann::ordered_json, std::string> parse_strict(std::string_view text,
                                                         const JsonShape& shape = keep_all_shape());

// Two-space indent, LF line ends, no trailing newline. Non-ASCII is written as raw UTF-8,
// control characters as \b \f \n \r \t or \u00xx, and invalid UTF-8 in strings as U+FFFD.
// Never throws on string content.
std::string dump_pretty(const nlohmann::ordered_json& value);

// The same string rules as dump_pretty, without any white space between tokens.
std::string dump_compact(const nlohmann::ordered_json& value);

}  // namespace hv
