// Base64 with the standard alphabet and padding (RFC 4648) and PEM sections (RFC 7468).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "device_link/bytes.h"

namespace hv::device_link {

std::string base64_encode(std::span<const uint8_t> bytes);

// Strict decoding: white space is skipped, anything else outside the alphabet, misplaced
// padding or a dangling character fails.
std::optional<SecureBytes> base64_decode(std::string_view text);

struct PemSection {
  std::string label;
  SecureBytes der;
};

// The first section whose label is one of `labels`, reading sections from the start and passing
// over others. Fails (nullopt) when there is none or the text is malformed before its end.
std::optional<PemSection> first_pem_section(std::string_view text,
                                            std::span<const std::string_view> labels);

bool is_valid_utf8(std::string_view text);

}  // namespace hv::device_link
