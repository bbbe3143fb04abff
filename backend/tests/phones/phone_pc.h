// A described PC with one Android phone whose storage is a host folder, for the listing, copy
// and phone job tests:
//   PhonePc pc;                                       // "Pixel 8", empty storage
//   pc.put("Internal shared storage/DCIM/Camera/IMG_1.jpg", "abc");
#pragma once

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "phones/phone_discovery.h"
#include "testing/temp_pc.h"

namespace hv::testing {

inline constexpr std::string_view kPhoneId =
    "\\\\?\\usb#vid_18d1&pid_4ee7#0a1b2c3d#{6ac27878-a6fa-4155-ba85-f98f491d4f33}";
inline constexpr std::string_view kStorage = "Internal shared storage";

inline nlohmann::json phone_description(const nlohmann::json& patch) {
  nlohmann::json phone = {
      {"id", kPhoneId},           {"host", "phones/pixel"},   {"friendly_name", "Pixel 8"},
      {"manufacturer", "Google"}, {"description", "Pixel 8"}, {"model", "Pixel 8"},
      {"serial", "0A1B2C3D"}};
  phone.merge_patch(patch);
  return phone;
}

class PhonePc {
 public:
  // `phone` is merged over the phone's description, `pc` over the PC's.
  explicit PhonePc(const nlohmann::json& phone = nlohmann::json::object(),
                   nlohmann::json pc = nlohmann::json::object())
      : pc_(with_phone(phone, std::move(pc))) {
    std::filesystem::create_directories(host_path(kStorage));
  }

  TempPc& pc() { return pc_; }

  // The host path of a path on the phone ("Internal shared storage/DCIM/a.jpg").
  std::string host_path(std::string_view on_phone) const {
    return pc_.dir() + "/phones/pixel/" + std::string(on_phone);
  }

  // Writes a file on the phone, making its folders.
  void put(std::string_view on_phone, std::string_view content = "x") {
    std::filesystem::path p = host_path(on_phone);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  // The phone as discovery would give it, without asking discovery.
  static PluggedPhone plugged(std::string kind = "android") {
    PluggedPhone phone;
    phone.id = std::string(kPhoneId);
    phone.key = "0123456789abcdef";
    phone.name = "Pixel 8";
    phone.manufacturer = "Google";
    phone.kind = enum_named<PhoneKind>(kind).value();
    return phone;
  }

 private:
  static nlohmann::json with_phone(const nlohmann::json& phone, nlohmann::json pc) {
    nlohmann::json patch = {{"phones", {phone_description(phone)}}};
    patch.merge_patch(pc);
    return patch;
  }

  TempPc pc_;
};

}  // namespace hv::testing
