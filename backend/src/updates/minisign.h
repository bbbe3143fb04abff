// Checks a minisign signature with libsodium. Every malformed part fails closed.
#pragma once

#include <string_view>

#include "util/result.h"

namespace hv {

// Success when `signature_file` (the text of a .minisig file) is a valid signature of
// `message` by the key of `public_key`, and its global signature covers its trusted comment.
// `public_key` is the base64 line of a minisign public key, alone or after its untrusted
// comment line. Both the legacy ("Ed", signs the bytes) and the prehashed ("ED", signs their
// BLAKE2b-512) forms are accepted. Otherwise a text for the user saying what is wrong.
Result<void> verify_minisign(std::string_view message, std::string_view signature_file,
                             std::string_view public_key);

}  // namespace hv
