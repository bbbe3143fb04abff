// Names that would not name an entry once they reach the host: the rule every module that takes
// a name or a path from the user checks it by. Pure functions.
#pragma once

#include <string_view>

namespace hv::platform {

// True when a Windows name reaches the host as "", "." or "..", in any spelling (".." itself,
// or "." followed by the mapped form of a final dot): such a name would stay in its folder or
// climb out of it, so it never names an entry.
bool is_dot_name(std::string_view windows);

// True when a part of Windows path text is empty (a doubled separator; trailing ones do not
// count) or is a dot name: the server and share of a network path count, a drive's letter
// does not. Such a path would name its folder's parent, or the folder itself under another
// text, once joined with more parts.
bool has_dot_part(std::string_view path);

}  // namespace hv::platform
