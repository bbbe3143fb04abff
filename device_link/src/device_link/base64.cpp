/*
 * Turns bytes into base64 text and back, finds the first wanted section in a PEM text, and checks
 * text for valid UTF-8. The PEM search goes from one BEGIN line to its END line, decodes the body
 * between them with the strict decoder, and moves on until a label matches. Decoded bytes go into
 * wiping buffers because a PEM body may hold a key. No state is kept between calls, and a failure
 * gives nullopt or false without a cause.
 */
#include "device_link/base64.h"

#include <openssl/evp.h>

#include <algorithm>

namespace hv::device_link {
namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// One encapsulation boundary line starting at `pos`: gives its label and the position after it.
std::optional<std::string_view> boundary_label(std::string_view text, size_t pos,
                                               std::string_view prefix, size_t* after) {
  if (text.substr(pos, prefix.size()) != prefix) return std::nullopt;
  size_t start = pos + prefix.size();
  size_t close = text.find(kDashes, start);
  size_t eol = text.find('\n', start);
  // The closing dashes must stand on the same line, or the label would run on into the body.
  if (close == std::string_view::npos || (eol != std::string_view::npos && close > eol)) {
    return std::nullopt;
  }
  *after = close + kDashes.size();
  return text.substr(start, close - start);
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return out;
  // EVP_EncodeBlock also writes a terminating zero, which falls on the string's own terminator.
  // Four bytes need 4 * ((4 + 2) / 3) = 8 characters.
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<SecureBytes> base64_decode(std::string_view text) {
  SecureBytes out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int bits = 0;
  int chars = 0;
  int padding = 0;
  for (char c : text) {
    if (is_space(c)) continue;
    if (c == '=') {
      ++padding;
      ++chars;
      continue;
    }
    int v = base64_value(c);
    // Once an '=' was seen only more '=' or white space may follow, so two joined base64 texts are
    // refused.
    if (v < 0 || padding > 0) return std::nullopt;
    // For "TWE=", T and W (19, 22) make 1238 in 12 bits: 1238 >> 4 = 77 goes out and 6 stays. E
    // (4) makes 6 * 64 + 4 = 388 in 10 bits: 97 goes out and 0 stays, so the result is "Ma".
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    ++chars;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Padding completes the last quantum exactly; its left-over bits must be zero.
  if (chars % 4 != 0 || padding > 2 || acc != 0) return std::nullopt;
  if (padding > 0 && (chars / 4 * 3 - static_cast<int>(out.size())) != padding) {
    return std::nullopt;
  }
  return out;
}

std::optional<PemSection> first_pem_section(std::string_view text,
                                            std::span<const std::string_view> labels) {
  size_t pos = 0;
  while (true) {
    size_t begin = text.find(kBegin, pos);
    if (begin == std::string_view::npos) return std::nullopt;
    size_t body_start = 0;
    auto label = boundary_label(text, begin, kBegin, &body_start);
    if (!label) return std::nullopt;
    size_t end = text.find(kEnd, body_start);
    if (end == std::string_view::npos) return std::nullopt;
    size_t after = 0;
    auto end_label = boundary_label(text, end, kEnd, &after);
    if (!end_label || *end_label != *label) return std::nullopt;
    // The body is decoded before its label is compared, so a malformed section of an unwanted kind
    // also ends the search. A body with header lines fails too, as ':' is outside the alphabet.
    auto der = base64_decode(text.substr(body_start, end - body_start));
    if (!der) return std::nullopt;
    if (std::find(labels.begin(), labels.end(), *label) != labels.end()) {
      return PemSection{std::string(*label), std::move(*der)};
    }
    pos = after;
  }
}

bool is_valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<uint8_t>(text[i]);
    // The lead byte's top bits give the length; a stray continuation byte (0x80 to 0xBF) or a byte
    // from 0xF8 up gives 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    // The mask keeps the lead byte's value bits, 0x1F for two bytes. C3 A9 gives 3, then 3 << 6 |
    // 0x29 = 0xE9.
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      auto d = static_cast<uint8_t>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace hv::device_link
