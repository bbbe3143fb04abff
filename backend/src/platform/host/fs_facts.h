// What a file system tells of itself: its type, its label and its UUID, each as far as it is
// known. Where these come from (udev, the device itself) is told by those who fill them in.
#pragma once

#include <optional>
#include <string>

namespace hv::platform {

// Each fact is nothing while it is not known, and "" when the file system has none.
struct FsFacts {
  std::optional<std::string> type;  // "ext4", "vfat", "exfat", "ntfs" ...
  std::optional<std::string> label;
  std::optional<std::string> uuid;
};

}  // namespace hv::platform
