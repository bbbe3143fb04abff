#include "platform/volumes.h"

namespace hv::platform {

std::string path_as_shown(std::string_view path) {
  // No path, nothing to look up the drives for.
  if (path.empty()) return {};
  return hv::path_as_shown(path, volumes().shown_roots());
}

}  // namespace hv::platform
