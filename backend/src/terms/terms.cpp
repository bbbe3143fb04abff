/*
 * Reads Terms documents strictly and chooses the one in force. parse_terms checks that the keys
 * are there before from_json fills the records, since afterwards a missing key would look like a
 * default. current_terms then applies terms_valid as a second gate, because a document can parse
 * and still lack a title or sections.
 */
#include "terms/terms.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "platform/file_io.h"
#include "records/settings_file.h"
#include "util/strict_json.h"

namespace hv {
namespace {

using Json = nlohmann::ordered_json;

// The record reader fills missing keys with defaults and accepts arrays; a document must be an
// object with all of its keys.
Result<void> require_keys(const Json& value, std::string_view what,
                          std::initializer_list<std::string_view> keys) {
  if (!value.is_object()) return fail(std::string(what) + " is not an object");
  for (std::string_view key : keys) {
    if (!value.contains(key)) return fail(std::string(what) + " has no " + std::string(key));
  }
  return {};
}

}  // namespace

Result<Terms> parse_terms(std::string_view text) {
  Result<Json, std::string> value = parse_strict(text);
  if (!value) return fail(std::move(value).error());
  if (auto keys = require_keys(*value, "the document",
                               {"version", "updated", "title", "intro", "sections"});
      !keys) {
    return fail(std::move(keys).error());
  }
  const Json& sections = (*value)["sections"];
  // A value that is not an array is left for from_json to judge.
  if (sections.is_array()) {
    for (const Json& section : sections) {
      if (auto keys = require_keys(section, "a section", {"heading", "paras"}); !keys) {
        return fail(std::move(keys).error());
      }
    }
  }
  Result<Terms, std::string> terms = from_json<Terms>(*value);
  if (!terms) return fail(std::move(terms).error());
  return std::move(terms).value();
}

bool terms_valid(const Terms& terms) {
  if (terms.version == 0 || terms.title.empty() || terms.sections.empty()) return false;
  for (const Section& section : terms.sections) {
    if (section.heading.empty()) return false;
  }
  return true;
}

Terms builtin_terms() {
  Result<Terms> terms = parse_terms(builtin_terms_text());
  if (!terms) {
    std::fputs("legal/terms.json is built into the app\n", stderr);
    // Without the built-in document current_terms would have nothing to fall back on, so the
    // program stops here.
    std::abort();
  }
  return std::move(terms).value();
}

Terms current_terms() {
  Terms builtin = builtin_terms();
  platform::OsResult<std::string> text = platform::read_whole_file(terms_path());
  if (!text) return builtin;
  Result<Terms> saved = parse_terms(*text);
  // `saved` is tested before it is read. Equal versions keep the built-in document: against a
  // built-in 3, a saved 3 is ignored and a saved 4 is used.
  if (!saved || !terms_valid(*saved) || saved->version <= builtin.version) return builtin;
  return std::move(saved).value();
}

}  // namespace hv
