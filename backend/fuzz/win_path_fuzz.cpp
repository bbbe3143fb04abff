// The Windows path text helpers on any two texts (the input split at its first NUL byte).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/win_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t nul = text.find('\0');
  std::string_view a = text.substr(0, nul);
  std::string_view b = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);

  hv::path_components(a);
  hv::path_root(a);
  hv::is_absolute_path(a);
  hv::path_file_name(a);
  hv::path_parent(a);
  hv::trim_trailing_seps(a);
  hv::backslashes(a);
  hv::join_path(a, b);
  // A path is the same as itself and lies within itself, however odd its text.
  if (!hv::same_path(a, a) || !hv::path_is_within(a, a)) std::abort();
  hv::same_path(a, b);
  hv::path_is_within(a, b);
  return 0;
}
