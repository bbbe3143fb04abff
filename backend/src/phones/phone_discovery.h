// Finding the phones plugged in: the portable devices present, their names, kind and stable
// key, and whether a phone shares its files yet. Every call asks the system afresh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/kinds.h"

namespace hv {

// One phone seen through the portable-device layer.
struct PluggedPhone {
  std::string id;   // the device id, used to open the phone
  std::string key;  // 16 lower-case hex digits: the phone's identity in the settings
  std::string name;
  std::string manufacturer;
  PhoneKind kind = PhoneKind::kOther;
  std::string model;  // "" when it cannot be read
  std::optional<std::string> usb_serial;
  bool operator==(const PluggedPhone&) const = default;
};

// The phones present, in the system's order. Never fails: a failing device list gives none.
// Opens every phone once. Blocks for as long as the phones take to answer.
std::vector<PluggedPhone> list_plugged_phones();

// The first plugged phone with this key; none when no phone has it. Lists every phone.
std::optional<PluggedPhone> find_plugged_phone(std::string_view key);

// How many folders and storages the phone shows at its top; 0 when it cannot be opened or
// read (locked, not trusting the PC). Above 0 means the phone shares its files.
uint64_t phone_ready(std::string_view device_id);

// The USB serial number a device id carries, lower-cased; none for one interface of a
// composite device or a serial the system made up.
std::optional<std::string> usb_serial_from_id(std::string_view id);

// A text the device manager gave (a device's name or maker): trailing NULs dropped, invalid
// UTF-8 replaced, white space trimmed.
std::string device_manager_text(std::string_view text);

// The key of a key text: the first 8 bytes of its SHA-256 digest as 16 lower-case hex digits.
std::string phone_key(std::string_view key_text);

}  // namespace hv
