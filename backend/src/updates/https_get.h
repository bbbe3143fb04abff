// Blocking HTTPS GETs with the certificate always checked, an overall time limit, a low-speed
// limit and a cap on the body enforced while it arrives.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace hv {

struct HttpsLimits {
  int64_t timeout_ms = 25'000;   // for the whole exchange
  uint64_t max_bytes = 262'144;  // a longer body is a failure, stopped when it passes this
  std::string ca_file;           // extra certificate authorities to trust; "" for none
  // A transfer that moves fewer than low_speed_bytes_per_second on average over a window of
  // low_speed_window_ms (on the installed monotonic clock) is ended, so a server that trickles
  // cannot hold a check for the whole time limit.
  uint64_t low_speed_bytes_per_second = 1'024;
  int64_t low_speed_window_ms = 60'000;
};

// Takes the body's bytes as they arrive, in order; an error text ends the transfer with it.
using BodySink = std::function<Result<void>(std::string_view bytes)>;

// Streams the body of a 2xx answer into `sink`. Fails with a text for the user: no https
// address, no connection, a time-out, a transfer too slow, a certificate not trusted, a body
// past the cap, the sink's own text, or "Download request failed with status: {code} {reason}"
// for a status outside 200-299. On failure the sink may have taken part of the body.
Result<void> https_download(std::string_view url, const HttpsLimits& limits, const BodySink& sink);

// https_download into memory: the whole body.
Result<std::string> https_get(std::string_view url, const HttpsLimits& limits);

}  // namespace hv
