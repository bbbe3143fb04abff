// Helpers shared by the device-link tests.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace hv::device_link::testing {

inline std::vector<uint8_t> to_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A committed fixture: bytes written once by an independent plist writer, stored as hex.
inline std::vector<uint8_t> hex_fixture(const std::string& name) {
  std::ifstream in(std::string(HV_DL_FIXTURES) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<uint8_t> out;
  std::string hex;
  for (char c : text.str()) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
    hex += c;
    if (hex.size() == 2) {
      out.push_back(static_cast<uint8_t>(std::stoi(hex, nullptr, 16)));
      hex.clear();
    }
  }
  return out;
}

}  // namespace hv::device_link::testing
