/*
 * Splits, joins and compares Windows paths purely as text, without touching the file system. The
 * splitting functions measure the root with root_length and walk only what follows it, so a drive
 * or share is not taken for a component. same_path and path_is_within bring both sides to one form
 * through comparable. "." and ".." are treated as ordinary names and not resolved.
 */
#include "util/win_path.h"

#include "util/unicode.h"

namespace hv {
namespace {

bool is_drive_prefix(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' &&
         ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}

bool is_unc(std::string_view p) { return p.size() >= 2 && is_path_sep(p[0]) && is_path_sep(p[1]); }

// Length of the root prefix (including a drive root's separator), 0 for relative paths.
size_t root_length(std::string_view p) {
  // "C:\x" gives 3 and "C:x" gives 2.
  if (is_drive_prefix(p)) return (p.size() >= 3 && is_path_sep(p[2])) ? 3 : 2;
  if (is_unc(p)) {
    size_t i = 2;
    while (i < p.size() && !is_path_sep(p[i])) ++i;  // server
    if (i < p.size()) ++i;
    while (i < p.size() && !is_path_sep(p[i])) ++i;  // share
    // The separator after the share is not counted: "\\s\h\a" gives 5, the length of "\\s\h".
    return i;
  }
  return 0;
}

std::string comparable(std::string_view p) {
  // Separators are unified first, so the loop below needs to test only one. "C:\" ends as "c:",
  // equal to "C:", while a lone "\" stays.
  std::string s = to_lower(backslashes(p));
  while (s.size() > 1 && s.back() == '\\') s.pop_back();
  return s;
}

}  // namespace

// The views point into the caller's text, which must outlive them.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = root_length(path);
  while (i < path.size()) {
    size_t j = i;
    while (j < path.size() && !is_path_sep(path[j])) ++j;
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string path_root(std::string_view path) {
  if (is_drive_prefix(path)) return std::string{path.substr(0, 2)} + "\\";
  if (is_unc(path)) return backslashes(path.substr(0, root_length(path)));
  return {};
}

bool is_absolute_path(std::string_view path) {
  // "C:" and "C:x" are not absolute, although path_root gives "C:\" for both.
  if (is_drive_prefix(path)) return path.size() >= 3 && is_path_sep(path[2]);
  if (!is_unc(path)) return false;
  // "\\server\share": both parts must be present.
  size_t i = 2;
  while (i < path.size() && !is_path_sep(path[i])) ++i;
  return i > 2 && i + 1 < path.size() && !is_path_sep(path[i + 1]);
}

std::string join_path(std::string_view base, std::string_view name) {
  if (base.empty()) return std::string{name};
  while (!name.empty() && is_path_sep(name.front())) name.remove_prefix(1);
  // An empty name leaves base ending in a separator.
  std::string out{base};
  if (!is_path_sep(out.back())) out += '\\';
  out += name;
  return out;
}

std::string path_file_name(std::string_view path) {
  auto parts = path_components(path);
  return parts.empty() ? std::string{} : std::string{parts.back()};
}

std::string path_parent(std::string_view path) {
  size_t root = root_length(path);
  size_t end = path.size();
  while (end > root && is_path_sep(path[end - 1])) --end;
  if (end <= root) return {};
  size_t i = end;
  while (i > root && !is_path_sep(path[i - 1])) --i;
  // "C:\a" stops here, as a drive root includes its separator; "\\s\h\a" goes on to the last line,
  // which gives "\\s\h".
  if (i == root) return root == 0 ? std::string{} : path_root(path);
  while (i > root && is_path_sep(path[i - 1])) --i;
  return std::string{path.substr(0, i)};
}

std::string trim_trailing_seps(std::string_view path) {
  // Keeping at least one character preserves a lone "\".
  size_t keep = std::max<size_t>(root_length(path), 1);
  size_t end = path.size();
  while (end > keep && is_path_sep(path[end - 1])) --end;
  return std::string{path.substr(0, end)};
}

std::string backslashes(std::string_view path) {
  std::string s{path};
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  return s;
}

bool same_path(std::string_view a, std::string_view b) { return comparable(a) == comparable(b); }

bool path_is_within(std::string_view path, std::string_view base) {
  std::string p = comparable(path), b = comparable(base);
  if (p == b) return true;
  // The added separator keeps "C:\ab" from counting as inside "C:\a". An empty base gets none and
  // so contains every path.
  if (!b.empty() && b.back() != '\\') b += '\\';
  return p.size() > b.size() && p.compare(0, b.size(), b) == 0;
}

}  // namespace hv
