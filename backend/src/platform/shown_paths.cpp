#include "platform/volumes.h"

namespace hv::platform {

std::string path_as_shown(std::string_view path) {
  // A Windows machine shows every path as it is, without a look at its drives.
  if (path.empty()) return {};
  return hv::path_as_shown(path, volumes().shown_roots());
}

}  // namespace hv::platform
