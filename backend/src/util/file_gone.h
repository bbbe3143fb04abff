// Whether a failure says the file is gone: neither it nor a folder on its path is there (any
// more). The one test of it the back end makes.
#pragma once

#include <cstdint>

#include "util/win_error.h"

namespace hv {

inline bool is_gone(uint32_t code) {
  return code == win::kFileNotFound || code == win::kPathNotFound;
}

}  // namespace hv
