/*
 * Answers the terms commands from the settings record, comparing the stored accepted version with
 * the version of the document in force.
 */
#include "terms/terms_commands.h"

#include <algorithm>
#include <limits>

#include "records/settings_file.h"
#include "terms/terms.h"
#include "util/json_record.h"
#include "util/strict_json.h"

namespace hv {

std::string terms_info_reply() {
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["terms"] = to_json(current_terms());
  reply["accepted"] = load_settings().terms_accepted;
  return dump_compact(reply);
}

Result<uint32_t> terms_version_arg(const nlohmann::ordered_json& value) {
  auto n = json_detail::read_unsigned(value, std::numeric_limits<uint32_t>::max(), "u32");
  if (!n) return fail(std::move(n).error());
  // The cast relies on the limit handed to read_unsigned above, the largest uint32_t.
  return static_cast<uint32_t>(*n);
}

Result<void> accept_terms(uint32_t version) {
  uint32_t in_force = current_terms().version;
  return update_settings([&](Settings& settings) -> Result<void> {
    // With 3 in force and 2 stored, a request for 9 is cut to 3 and stored, while a request for 1
    // leaves 2.
    settings.terms_accepted = std::max(settings.terms_accepted, std::min(version, in_force));
    return {};
  });
}

Result<void> decline_terms() {
  return update_settings([](Settings& settings) -> Result<void> {
    settings.terms_accepted = 0;
    return {};
  });
}

}  // namespace hv
