// What the program knows of a plugged phone beyond its name and state: its model and system,
// the last quick look at it, and for an iPhone the Apple checks and the cached iPhone facts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "phones/phone_discovery.h"
#include "util/json_record.h"

namespace hv {

// What one quick look at a phone found.
struct PhoneLook {
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t media = 0;
  std::string oldest;  // "YYYY-MM" or ""
  std::string newest;
  uint64_t storage_total = 0;
  uint64_t storage_free = 0;
  std::string problem;  // "" when nothing stood in the way
  int64_t at = 0;       // Unix seconds when the look started
  bool operator==(const PhoneLook&) const = default;
};

struct PhoneInfo {
  std::string brand;
  std::string model;
  std::string model_code;
  std::string os;         // "iOS 17.5" or ""
  std::string connector;  // "USB-C", "Lightning" or ""
  bool fast_usb = false;
  bool apple_service = false;
  bool apple_driver = false;
  bool apple_reached = false;
  int8_t trusted = -1;  // -1 the service has not listed the phone, 0 no, 1 yes
  std::optional<PhoneLook> look;
  uint64_t on_drive_files = 0;
  uint64_t on_drive_bytes = 0;
  std::string icloud_photos;
  bool operator==(const PhoneInfo&) const = default;
};

// The last look at a phone and what its folder in the backup held then.
struct StoredLook {
  PhoneLook look;
  uint64_t on_drive_files = 0;
  uint64_t on_drive_bytes = 0;
};

// Replaces the phone's stored look; kept for the life of the process.
void store_phone_look(std::string_view key, const StoredLook& stored);

// The stored look of a phone (a copy), none before its first look.
std::optional<StoredLook> stored_phone_look(std::string_view key);

// Empties the stored looks (tests).
void forget_phone_looks();

struct Connector {
  std::string name;  // "USB-C", "Lightning" or "" when the ProductType does not tell
  bool fast_usb = false;
  bool operator==(const Connector&) const = default;
};

// The connector of an iPhone by its ProductType.
Connector iphone_connector(std::string_view product_type);

// The user's iCloud Photos folder when it exists, else "".
std::string icloud_photos_folder();

// The details of one plugged phone. Never fails and never waits on the phone; for an iPhone
// it may wait up to the service probe's limit and starts one background query when the cached
// facts are missing or stale and the service answers. Any thread.
PhoneInfo phone_details(const PluggedPhone& phone);

template <>
struct JsonFields<PhoneLook> {
  static constexpr std::string_view kName = "struct PhoneLook";
  static constexpr auto kFields = std::make_tuple(
      field("files", &PhoneLook::files), field("bytes", &PhoneLook::bytes),
      field("media", &PhoneLook::media), field("oldest", &PhoneLook::oldest),
      field("newest", &PhoneLook::newest), field("storage_total", &PhoneLook::storage_total),
      field("storage_free", &PhoneLook::storage_free), field("problem", &PhoneLook::problem),
      field("at", &PhoneLook::at));
};

template <>
struct JsonFields<PhoneInfo> {
  static constexpr std::string_view kName = "struct PhoneInfo";
  static constexpr auto kFields = std::make_tuple(
      field("brand", &PhoneInfo::brand), field("model", &PhoneInfo::model),
      field("model_code", &PhoneInfo::model_code), field("os", &PhoneInfo::os),
      field("connector", &PhoneInfo::connector), field("fast_usb", &PhoneInfo::fast_usb),
      field("apple_service", &PhoneInfo::apple_service),
      field("apple_driver", &PhoneInfo::apple_driver),
      field("apple_reached", &PhoneInfo::apple_reached), field("trusted", &PhoneInfo::trusted),
      field("look", &PhoneInfo::look), field("on_drive_files", &PhoneInfo::on_drive_files),
      field("on_drive_bytes", &PhoneInfo::on_drive_bytes),
      field("icloud_photos", &PhoneInfo::icloud_photos));
};

}  // namespace hv
