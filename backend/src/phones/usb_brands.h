// Phones seen on the USB bus: the USB devices present, the vendor and product ids in a device
// id, the phone makers known by vendor id, and a brand key for every phone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "phones/phone_discovery.h"

namespace hv {

// Instance ids of the USB devices present, in the system's order; empty on any failure.
std::vector<std::string> usb_device_ids();

// The 17 characters "vid_XXXX&pid_YYYY", lower-cased, cut from a device id; none when the
// id has no "vid_" or what follows it is not shaped so. The digits are not checked.
std::optional<std::string> vid_pid_from_id(std::string_view id);

struct UsbIds {
  uint16_t vendor = 0;
  uint16_t product = 0;
  bool operator==(const UsbIds&) const = default;
};

// The vendor and product ids of a vid/pid text; four characters that are not a hex number
// give 0.
UsbIds usb_ids(std::string_view vid_pid);

struct UsbPhoneMaker {
  std::string brand;  // as shown to the user: "Samsung"
  PhoneKind kind = PhoneKind::kAndroid;
  bool operator==(const UsbPhoneMaker&) const = default;
};

// The phone maker of a USB device; none when the vendor makes no phones or (Samsung, Apple)
// the product id is not one of its phones'.
std::optional<UsbPhoneMaker> usb_phone_brand(uint16_t vendor, uint16_t product);

// The brand key ("apple", "samsung", ..., "android") from the phone's names, else its USB
// vendor id, else its kind.
std::string phone_brand(const PluggedPhone& phone);

}  // namespace hv
