// One blocking HTTPS GET with the certificate always checked, an overall time limit and a cap
// on the body enforced while it arrives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace hv {

struct HttpsLimits {
  int64_t timeout_ms = 25'000;      // for the whole exchange
  uint64_t max_bytes = 262'144;     // a longer body is a failure, stopped when it passes this
  std::string ca_file;              // extra certificate authorities to trust; "" for none
};

// The body of a 2xx answer, or a text for the user: no https address, no connection, a time-out,
// a certificate not trusted, a body past the cap, or "Download request failed with status: {code}
// {reason}" for a status outside 200-299.
Result<std::string> https_get(std::string_view url, const HttpsLimits& limits);

}  // namespace hv
