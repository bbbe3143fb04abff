#include "platform/mapped/host_names.h"

namespace hv::platform {

bool is_valid_windows_name(std::string_view name) {
  // All Windows refuses in a name but "\", which separates names.
  constexpr std::string_view kRefused = ":*?\"<>|";
  for (unsigned char c : name) {
    if ((c > 0 && c < 0x20) || kRefused.find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace hv::platform
