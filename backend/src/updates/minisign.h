// Checks a minisign signature with libsodium. Every malformed part fails closed.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace hv {

// Fills `buffer` with the next bytes of the signed file and says how many: 0 at its end. An
// error text ends the check with that text.
using ReadSome = std::function<Result<size_t>(std::span<char> buffer)>;

// The signature's trusted comment when `signature_file` (the text of a .minisig file) is a
// valid signature by the key of `public_key` of the bytes `read` gives, and its global
// signature covers that comment; otherwise a text for the user saying what is wrong.
// `public_key` is in the form the program keeps it: a whole minisign public-key file (its
// untrusted comment line and its key line) as base64 text. Only the prehashed form ("ED", which
// signs the file's BLAKE2b-512) is accepted, so the file is read in pieces and never held
// whole; the legacy form signs the bytes themselves.
Result<std::string> verify_minisign(const ReadSome& read, std::string_view signature_file,
                                    std::string_view public_key);

}  // namespace hv
