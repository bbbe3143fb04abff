/*
 * Judges a name by the form host_name gives it, and a path by applying that test to its parts from
 * left to right until one fails.
 */
#include "platform/dot_names.h"

#include <string>

#include "util/windows_names.h"

namespace hv::platform {

bool is_dot_name(std::string_view windows) {
  std::string host = host_name(windows);
  return host.empty() || host == "." || host == "..";
}

bool has_dot_part(std::string_view path) {
  auto is_sep = [](char c) { return c == '\\' || c == '/'; };
  size_t start = 0;
  if (path.size() >= 2 && path[1] == ':') {
    // "C:\a" is read from index 3 and "C:a" from index 2.
    start = path.size() > 2 && is_sep(path[2]) ? 3 : 2;
  } else if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) {
    start = 2;  // "\\server\share\...": the server and the share are parts too
  } else if (!path.empty() && is_sep(path[0])) {
    start = 1;
  }
  std::string_view rest = path.substr(start);
  while (!rest.empty() && is_sep(rest.back())) rest.remove_suffix(1);
  // A bare root such as "C:\" has no parts, so it passes.
  if (rest.empty()) return false;
  for (;;) {
    size_t sep = 0;
    while (sep < rest.size() && !is_sep(rest[sep])) ++sep;
    if (is_dot_name(rest.substr(0, sep))) return true;
    if (sep == rest.size()) return false;
    rest.remove_prefix(sep + 1);
  }
}

}  // namespace hv::platform
