#include "util/unicode.h"

#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include <cstdint>

namespace hv {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One step of decoding: a code point and its length in bytes, or, for a maximal invalid
// subpart, ok == false with cp == U+FFFD and len covering that subpart.
struct Decoded {
  char32_t cp;
  size_t len;
  bool ok;
};

// Follows the table of well-formed UTF-8 byte sequences: the lead byte narrows the range of the
// second byte (which rules out overlongs, surrogates and values above U+10FFFF); every later
// byte is 80..BF. The bytes accepted before a mismatch form the maximal subpart.
Decoded decode(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  size_t trail;
  char32_t cp;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    trail = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    trail = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    trail = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1, false};
  }
  for (size_t n = 1; n <= trail; ++n) {
    if (i + n >= s.size()) return {kReplacement, n, false};
    const auto b = static_cast<unsigned char>(s[i + n]);
    if (b < lo || b > hi) return {kReplacement, n, false};
    cp = (cp << 6) | (b & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return {cp, trail + 1, true};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool is_white(const Decoded& d) { return d.ok && u_isUWhiteSpace(static_cast<UChar32>(d.cp)); }

using IcuCaseMap = int32_t (*)(const char* locale, uint32_t options, const char* src,
                               int32_t src_length, char* dest, int32_t dest_capacity,
                               icu::Edits* edits, UErrorCode& status);

// Root locale (""), not the process default, so results never depend on the user's language.
std::string map_case(std::string_view s, IcuCaseMap map) {
  std::string repaired;
  if (!is_valid_utf8(s)) {
    repaired = utf8_lossy(s);
    s = repaired;
  }
  // Most texts keep their length; a longer result costs one retry with the exact size.
  std::string out(s.size(), '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = map("", 0, s.data(), static_cast<int32_t>(s.size()), out.data(),
                  static_cast<int32_t>(out.size()), nullptr, status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<size_t>(n));
    status = U_ZERO_ERROR;
    n = map("", 0, s.data(), static_cast<int32_t>(s.size()), out.data(),
            static_cast<int32_t>(out.size()), nullptr, status);
  }
  // Only an allocation failure inside ICU gets here; the text unchanged is the safest answer.
  if (U_FAILURE(status)) return std::string(s);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

std::string fold_case(std::string_view s) {
  if (is_ascii(s)) return ascii_lower(s);
  return map_case(s, [](const char*, uint32_t options, const char* src, int32_t length, char* dest,
                        int32_t capacity, icu::Edits* edits, UErrorCode& status) {
    return icu::CaseMap::utf8Fold(options | U_FOLD_CASE_DEFAULT, src, length, dest, capacity, edits,
                                  status);
  });
}

std::string to_lower(std::string_view s) {
  if (is_ascii(s)) return ascii_lower(s);
  return map_case(s, &icu::CaseMap::utf8ToLower);
}

std::string to_upper(std::string_view s) {
  if (is_ascii(s)) return ascii_upper(s);
  return map_case(s, &icu::CaseMap::utf8ToUpper);
}

// Branch-free OR over all bytes so the compiler can vectorise the scan.
bool is_ascii(std::string_view s) {
  unsigned char acc = 0;
  for (char c : s) acc |= static_cast<unsigned char>(c);
  return acc < 0x80;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = fold_ascii(c);
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
  return out;
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold_ascii(a[i]) != fold_ascii(b[i])) return false;
  }
  return true;
}

std::string trim_white(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    const Decoded d = decode(s, start);
    if (!is_white(d)) break;
    start += d.len;
  }
  return trim_white_end(s.substr(start));
}

// Scans forward: stepping backwards through UTF-8 cannot tell where an invalid subpart begins.
std::string trim_white_end(std::string_view s) {
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    const Decoded d = decode(s, i);
    i += d.len;
    if (!is_white(d)) end = i;
  }
  return std::string(s.substr(0, end));
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = decode(s, i);
    if (!d.ok) return false;
    i += d.len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (size_t i = 0; i < bytes.size();) {
    const Decoded d = decode(bytes, i);
    if (d.ok) {
      out.append(bytes.substr(i, d.len));
    } else {
      append_utf8(out, kReplacement);
    }
    i += d.len;
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t u = s[i];
    char32_t cp = u;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      cp = kReplacement;
    }
    append_utf8(out, cp);
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Decoded d = decode(s, i);
    if (d.cp >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((d.cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((d.cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(d.cp);
    }
    i += d.len;
  }
  return out;
}

size_t utf16_length(std::string_view s) {
  size_t units = 0;
  for (size_t i = 0; i < s.size();) {
    const Decoded d = decode(s, i);
    units += d.cp >= 0x10000 ? 2 : 1;
    i += d.len;
  }
  return units;
}

}  // namespace hv
