// The binary property list reader on any bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "device_link/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = hv::device_link::read_binary_plist(std::span(data, size));
  if (value) (void)hv::device_link::write_xml_plist(*value);
  return 0;
}
