// The Terms of Use: the document, its JSON form, the rule that makes one valid, the document
// built into the program and the choice of the one in force.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "util/json_record.h"
#include "util/result.h"

namespace hv {

// One numbered section. Field order is the key order of its JSON form.
struct Section {
  std::string heading;  // begins with its number and a full stop
  std::vector<std::string> paras;
  bool operator==(const Section&) const = default;
};

// One Terms of Use document. Field order is the key order of its JSON form.
struct Terms {
  uint32_t version = 0;  // a newer document has a higher number
  std::string updated;   // YYYY-MM-DD, shown and never interpreted
  std::string title;
  std::string intro;
  std::vector<Section> sections;
  bool operator==(const Terms&) const = default;
};

template <>
struct JsonFields<Section> {
  static constexpr std::string_view kName = "struct Section";
  static constexpr auto kFields =
      std::make_tuple(field("heading", &Section::heading), field("paras", &Section::paras));
};

template <>
struct JsonFields<Terms> {
  static constexpr std::string_view kName = "struct Terms";
  static constexpr auto kFields =
      std::make_tuple(field("version", &Terms::version), field("updated", &Terms::updated),
                      field("title", &Terms::title), field("intro", &Terms::intro),
                      field("sections", &Terms::sections));
};

// Reads one document: a single JSON object with every key of the document and of each section,
// each of its type ("version" an integer of 0 to 4294967295). Keys it does not define are
// skipped at both levels; a repeated key, a missing key or any other mismatch is an error
// (whose text is never shown to the user).
Result<Terms> parse_terms(std::string_view text);

// A document may be put in force: version above 0, a title, at least one section and a
// heading in every section.
bool terms_valid(const Terms& terms);

// The text of backend/legal/terms.json as compiled into the program.
std::string_view builtin_terms_text();

// The built-in document. A build whose built-in text does not parse stops the program.
Terms builtin_terms();

// The document in force: the saved terms.json of the data folder when it reads as a valid
// document newer than the built-in one, else the built-in one. Reads both afresh on every call;
// never fails.
Terms current_terms();

}  // namespace hv
