// Described phones for the phones tests: a phone's JSON and files in its host folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/machine.h"
#include "testing/temp_pc.h"

namespace hv::testing {

inline constexpr std::string_view kPixelId =
    "\\\\?\\usb#vid_18d1&pid_4ee7#0a1b2c3d#{6ac27878-a6fa-4155-ba85-f98f491d4f33}";
inline constexpr std::string_view kIphoneId =
    "\\\\?\\usb#vid_05ac&pid_12a8#00008110001a2b3c4d5e6f70#{6ac27878-a6fa-4155-ba85-"
    "f98f491d4f33}";

// A phone of the description; `host` is its folder under the description's folder.
inline nlohmann::json described_phone(std::string_view id, std::string_view host,
                                      std::string_view name, std::string_view manufacturer) {
  return {{"id", id}, {"host", host}, {"friendly_name", name}, {"manufacturer", manufacturer}};
}

// Writes a file (and its folders) on a phone: `path` is "storage/folders/name".
inline void phone_write(const TempPc& pc, std::string_view host, std::string_view path,
                        std::string_view content = "") {
  std::filesystem::path file = std::filesystem::path(pc.dir()) / host / path;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

inline void phone_mkdir(const TempPc& pc, std::string_view host, std::string_view path) {
  std::filesystem::create_directories(std::filesystem::path(pc.dir()) / host / path);
}

}  // namespace hv::testing
