// The bodies of the commands terms_info, accept_terms and decline_terms.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "util/result.h"

namespace hv {

// The reply of terms_info, compact JSON: {"terms": the document in force, "accepted": the
// stored Settings.terms_accepted}. Never fails.
std::string terms_info_reply();

// Reads the `version` argument of accept_terms: a JSON integer of 0 to 4294967295; otherwise
// the reason for refusing the argument.
Result<uint32_t> terms_version_arg(const nlohmann::ordered_json& value);

// Stores the larger of the accepted version and the smaller of `version` and the version in
// force, so acceptance never goes down nor above the document in force. Writes the settings
// even when nothing changed; the write's failure text.
Result<void> accept_terms(uint32_t version);

// Stores 0 as the accepted version; the write's failure text.
Result<void> decline_terms();

}  // namespace hv
