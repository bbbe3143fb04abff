// The "is this an existing folder" test the source finders share.
#pragma once

#include <string_view>

#include "platform/files.h"

namespace hv {

// True when `path` names a folder, links followed; false when it cannot be read.
inline bool is_existing_folder(std::string_view path) {
  auto info = platform::files().metadata(path, true);
  return info && info->is_dir();
}

}  // namespace hv
