#include "platform/mapped/host_names.h"

#include "util/unicode.h"

namespace hv::platform {
namespace {

constexpr char32_t kMappedBase = 0xF000;

// Characters Windows refuses anywhere in a name ("\" separates, the rest are reserved).
bool is_reserved(unsigned char c) {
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

void append_mapped(std::string& out, unsigned char c) {
  char32_t cp = kMappedBase + c;  // three UTF-8 bytes: EF 80|81 xx
  out += static_cast<char>(0xE0 | (cp >> 12));
  out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (cp & 0x3F));
}

// The character that U+F000 + c at `s[i]` stands for, or 0 when there is none.
unsigned char mapped_at(std::string_view s, size_t i) {
  if (i + 3 > s.size() || static_cast<unsigned char>(s[i]) != 0xEF) return 0;
  auto b1 = static_cast<unsigned char>(s[i + 1]), b2 = static_cast<unsigned char>(s[i + 2]);
  if ((b1 != 0x80 && b1 != 0x81) || (b2 & 0xC0) != 0x80) return 0;
  return static_cast<unsigned char>(((b1 & 0x01) << 6) | (b2 & 0x3F));
}

}  // namespace

std::string windows_name(std::string_view host) {
  if (windows_can_hold(host)) return utf8_lossy(host);
  std::string out;
  out.reserve(host.size() + 8);
  for (size_t i = 0; i < host.size(); ++i) {
    auto c = static_cast<unsigned char>(host[i]);
    bool last = i + 1 == host.size();
    if (is_reserved(c) || (last && is_trailing_only(c))) {
      append_mapped(out, c);
    } else {
      out += host[i];
    }
  }
  return utf8_lossy(out);
}

std::string host_name(std::string_view windows) {
  std::string out;
  out.reserve(windows.size());
  for (size_t i = 0; i < windows.size();) {
    unsigned char c = mapped_at(windows, i);
    bool last = i + 3 == windows.size();
    if (c != 0 && (is_reserved(c) || (last && is_trailing_only(c)))) {
      out += static_cast<char>(c);
      i += 3;
    } else {
      out += windows[i++];
    }
  }
  return out;
}

bool windows_can_hold(std::string_view host) {
  for (unsigned char c : host) {
    if (is_reserved(c)) return false;
  }
  return host.empty() || !is_trailing_only(static_cast<unsigned char>(host.back()));
}

bool is_dot_name(std::string_view windows) {
  std::string host = host_name(windows);
  return host.empty() || host == "." || host == "..";
}

bool has_dot_part(std::string_view path) {
  auto is_sep = [](char c) { return c == '\\' || c == '/'; };
  size_t start = 0;
  if (path.size() >= 2 && path[1] == ':') {
    start = path.size() > 2 && is_sep(path[2]) ? 3 : 2;
  } else if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) {
    start = 2;  // "\\server\share\...": the server and the share are parts too
  } else if (!path.empty() && is_sep(path[0])) {
    start = 1;
  }
  std::string_view rest = path.substr(start);
  while (!rest.empty() && is_sep(rest.back())) rest.remove_suffix(1);
  if (rest.empty()) return false;
  for (;;) {
    size_t sep = 0;
    while (sep < rest.size() && !is_sep(rest[sep])) ++sep;
    if (is_dot_name(rest.substr(0, sep))) return true;
    if (sep == rest.size()) return false;
    rest.remove_prefix(sep + 1);
  }
}

bool is_valid_windows_name(std::string_view name) {
  for (unsigned char c : name) {
    if (c != '\\' && is_reserved(c)) return false;
  }
  return true;
}

}  // namespace hv::platform
