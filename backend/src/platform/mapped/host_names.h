// Host file names in Windows path text. How a Linux name takes a Windows form and comes back
// is util/windows_names.h. A volume keeps either Linux names (ext4 and the like: a Windows
// name is stored as the Linux name it stands for) or, on a drive made for Windows (FAT, exFAT,
// NTFS, SMB), the Windows forms themselves, which Windows can then open. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "platform/dot_names.h"
#include "util/windows_names.h"

namespace hv::platform {

using hv::host_name;
using hv::windows_drive_name;
using hv::windows_name;

// The Windows name of the entry stored as `stored` on a volume that keeps Linux names or, with
// `windows_names`, Windows forms.
inline std::string listed_name(std::string_view stored, bool windows_names) {
  return windows_names ? windows_drive_name(stored) : windows_name(stored);
}

// The host name such a volume stores the entry of Windows name `windows` under.
inline std::string name_to_store(std::string_view windows, bool windows_names) {
  return windows_names ? windows_drive_name(windows) : host_name(windows);
}

// True when a name asked for in Windows path text holds none of the characters Windows
// refuses in names (":", "*", "?", "\"", "<", ">", "|", control characters).
bool is_valid_windows_name(std::string_view name);

}  // namespace hv::platform
