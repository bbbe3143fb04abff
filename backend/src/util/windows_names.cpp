#include "util/windows_names.h"

#include <algorithm>

#include "util/unicode.h"

namespace hv {
namespace {

constexpr char32_t kMappedBase = 0xF000;  // U+F000 + an ASCII character Windows cannot hold
constexpr char32_t kByteBase = 0xF100;    // U+F100 + a byte 0x80-0xFF

// Characters Windows refuses anywhere in a name ("\" separates, the rest are reserved).
bool is_refused(unsigned char c) {
  switch (c) {
    case '\\':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
      return true;
    default:
      return c > 0 && c < 0x20;
  }
}

bool is_trailing_only(unsigned char c) { return c == '.' || c == ' '; }

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A stem Windows keeps for a device: CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, in any case.
bool is_device_stem(std::string_view stem) {
  std::string up = ascii_upper(stem);
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  return up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' &&
         up[3] <= '9';
}

// The length of the well-formed UTF-8 character at s[i]; 0 when none starts there (no overlong
// forms, no surrogates, nothing above U+10FFFF).
size_t char_length(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < s.size() && at(k) >= lo && at(k) <= hi;
  };
  unsigned char b = at(i);
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    unsigned char lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    unsigned char lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

// The character of the three-byte sequence at s[i] (well-formed).
char32_t three_byte_char(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  return ((at(i) & 0x0F) << 12) | ((at(i + 1) & 0x3F) << 6) | (at(i + 2) & 0x3F);
}

// The character at s[i] when it is one of U+F000-U+F1FF, which the mapping uses; else 0.
char32_t private_use_at(std::string_view s, size_t i) {
  if (i + 3 > s.size() || static_cast<unsigned char>(s[i]) != 0xEF) return 0;
  if (char_length(s, i) != 3) return 0;
  char32_t cp = three_byte_char(s, i);
  return cp >= kMappedBase && cp < kByteBase + 0x100 ? cp : 0;
}

void append_char(std::string& out, char32_t cp) {  // U+0800-U+FFFF: three bytes
  out += static_cast<char>(0xE0 | (cp >> 12));
  out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (cp & 0x3F));
}

// Where a name's stem ends as host_name reads a Windows name: at its first dot, or at a final
// mapped dot.
size_t windows_stem_end(std::string_view windows) {
  size_t dot = windows.find('.');
  if (dot != std::string_view::npos) return dot;
  size_t n = windows.size();
  if (n >= 3 && private_use_at(windows, n - 3) == kMappedBase + '.') return n - 3;
  return n;
}

// Whether host_name reads the private-use character `cp` at name[i] (its stem ending at
// `stem_end`) as something else: such a character a Linux name holds is carried as its bytes.
// The mapped dot and space count anywhere, so a text is read alike wherever a name ends in it.
bool reads_as_other(std::string_view name, size_t i, char32_t cp, size_t stem_end) {
  if (cp >= kByteBase + 0x80 && cp < kByteBase + 0x100) return true;
  if (cp < kMappedBase || cp >= kMappedBase + 0x80) return false;
  auto c = static_cast<unsigned char>(cp - kMappedBase);
  if (is_refused(c) || is_trailing_only(c)) return true;
  if (i + 3 != stem_end || !is_ascii_alnum(c) || !is_ascii(name.substr(0, i))) return false;
  return is_device_stem(std::string(name.substr(0, i)) + static_cast<char>(c));
}

// The Windows form of `name`; with `escape_private_use`, private-use characters that would be
// read as something else are carried as their bytes (a Linux name), else kept (a name a drive
// made for Windows holds).
std::string windows_form(std::string_view name, bool escape_private_use) {
  const size_t stem_end = std::min(name.find('.'), name.size());
  const bool device = is_device_stem(name.substr(0, stem_end));
  std::string out;
  out.reserve(name.size() + 8);
  for (size_t i = 0; i < name.size();) {
    size_t n = char_length(name, i);
    if (n == 0) {
      append_char(out, kByteBase + static_cast<unsigned char>(name[i]));
      ++i;
      continue;
    }
    if (n == 1) {
      auto c = static_cast<unsigned char>(name[i]);
      bool last = i + 1 == name.size();
      if (is_refused(c) || (last && is_trailing_only(c)) || (device && i + 1 == stem_end)) {
        append_char(out, kMappedBase + c);
      } else {
        out += name[i];
      }
    } else if (char32_t cp = n == 3 ? private_use_at(name, i) : 0;
               escape_private_use && cp && reads_as_other(name, i, cp, stem_end)) {
      for (size_t k = i; k < i + n; ++k) {
        append_char(out, kByteBase + static_cast<unsigned char>(name[k]));
      }
    } else {
      out.append(name, i, n);
    }
    i += n;
  }
  return out;
}

}  // namespace

std::string windows_name(std::string_view host) { return windows_form(host, true); }

std::string windows_drive_name(std::string_view stored) { return windows_form(stored, false); }

std::string host_name(std::string_view windows) {
  const size_t stem_end = windows_stem_end(windows);
  std::string out;
  out.reserve(windows.size());
  for (size_t i = 0; i < windows.size();) {
    char32_t cp = private_use_at(windows, i);
    if (cp >= kByteBase + 0x80) {
      out += static_cast<char>(cp - kByteBase);
      i += 3;
      continue;
    }
    if (cp && cp < kMappedBase + 0x80) {
      auto c = static_cast<unsigned char>(cp - kMappedBase);
      bool last = i + 3 == windows.size();
      bool device_end = i + 3 == stem_end && is_ascii_alnum(c) && is_ascii(windows.substr(0, i)) &&
                        is_device_stem(std::string(windows.substr(0, i)) + static_cast<char>(c));
      if (is_refused(c) || (last && is_trailing_only(c)) || device_end) {
        out += static_cast<char>(c);
        i += 3;
        continue;
      }
    }
    out += windows[i++];
  }
  return out;
}

std::string shown_name(std::string_view windows) { return utf8_lossy(host_name(windows)); }

}  // namespace hv
