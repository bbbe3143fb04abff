// Host file names in Windows path text. A Linux name may hold characters Windows names cannot
// ("\", ":", "*", "?", "\"", "<", ">", "|", control characters, a final dot or space). Such a
// character is carried as U+F000 plus the character (a private-use character, as other
// Windows-on-Linux layers do), so a listed name never adds a path component and maps back to
// the host name unchanged. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace hv::platform {

// The Windows form of a host name. Invalid UTF-8 becomes U+FFFD.
std::string windows_name(std::string_view host);

// The host name a Windows name stands for: the reverse of windows_name.
std::string host_name(std::string_view windows);

// True when a host name needs no mapping (a name Windows can hold as it is).
bool windows_can_hold(std::string_view host);

// True when a Windows name reaches the host as "", "." or "..", in any spelling (".." itself,
// or "." followed by the mapped form of a final dot): such a name would stay in its folder or
// climb out of it, so it never names an entry.
bool is_dot_name(std::string_view windows);

// True when a part of Windows path text is empty (a doubled separator; trailing ones do not
// count) or is a dot name: the server and share of a network path count, a drive's letter
// does not. Such a path would name its folder's parent, or the folder itself under another
// text, once joined with more parts.
bool has_dot_part(std::string_view path);

// True when a name asked for in Windows path text holds none of the characters Windows
// refuses in names (":", "*", "?", "\"", "<", ">", "|", control characters).
bool is_valid_windows_name(std::string_view name);

}  // namespace hv::platform
