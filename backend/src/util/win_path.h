// Windows path text: the back end's only form of a path. Pure functions; "\" and "/" both
// separate, "\" joins. Roots are "C:\" for drives and "\\server\share" for network shares.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hv {

inline bool is_path_sep(char c) { return c == '\\' || c == '/'; }

// The components after the root, without empty ones ("C:\a\\b\" gives a, b).
std::vector<std::string_view> path_components(std::string_view path);

// The root of an absolute path: "C:\" for "C:\x" and "C:", "\\server\share" for a UNC path,
// empty for a relative path.
std::string path_root(std::string_view path);

// True for "X:\...", "X:/..." and "\\server\share...".
bool is_absolute_path(std::string_view path);

// base + "\" + name, with no doubled separator; an empty base gives name.
std::string join_path(std::string_view base, std::string_view name);

// The last component; empty for a root or an empty text.
std::string path_file_name(std::string_view path);

// The path without its last component: "C:\a\b" gives "C:\a", "C:\a" gives "C:\",
// a root or a single relative name gives "".
std::string path_parent(std::string_view path);

// Drops trailing separators, but keeps a drive root's ("C:\").
std::string trim_trailing_seps(std::string_view path);

// Every "/" written as "\".
std::string backslashes(std::string_view path);

// Equal without regard to case (full Unicode lower-casing), to "/" versus "\" and to
// trailing separators.
bool same_path(std::string_view a, std::string_view b);

// True when `path` is `base` or lies inside it, by the same comparison as same_path.
bool path_is_within(std::string_view path, std::string_view base);

}  // namespace hv
