// The content-security-policy source that allows one script by its digest.
#pragma once

#include <string>
#include <string_view>

namespace hv {

// "'sha256-" + the base64 SHA-256 digest of `script` + "'" (53 characters). The digest is taken
// after every CR LF and every lone CR has become LF, so a copy saved with Windows line ends
// gets the same source.
std::string script_hash_source(std::string_view script);

}  // namespace hv
