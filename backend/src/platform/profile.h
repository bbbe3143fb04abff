// The user folder: the Profile known folder, or "C:\Users" when the system cannot give it.
#pragma once

#include <string>

#include "platform/machine.h"

namespace hv {

inline std::string profile_folder() {
  return platform::machine().known_folder(platform::KnownFolder::kProfile).value_or("C:\\Users");
}

}  // namespace hv
