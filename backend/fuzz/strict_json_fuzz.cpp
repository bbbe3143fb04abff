// The strict JSON reader on any bytes: it never crashes, and what it reads back from its own
// compact writing is what it read first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/strict_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = hv::parse_strict(text);
  if (!value) return 0;
  auto again = hv::parse_strict(hv::dump_compact(*value));
  if (!again || *again != *value) std::abort();
  hv::dump_pretty(*value);
  return 0;
}
