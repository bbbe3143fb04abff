// The USB devices of this PC as the system's instance ids, read from sysfs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::platform {

inline constexpr std::string_view kSysfsUsbDevices = "/sys/bus/usb/devices";

// One USB device (not an interface) present under the sysfs root.
struct UsbDevice {
  std::string node;  // the sysfs name, such as "1-2"
  uint16_t vendor = 0;
  uint16_t product = 0;
  uint32_t bus = 0;
  uint32_t address = 0;  // the device number on its bus
  // The instance part of its id: the serial in upper case, or a made-up text with "&" in it
  // when the device has no usable serial.
  std::string instance;
};

// The devices under `root` (hubs left out), in node-name order. Unreadable nodes are skipped;
// a missing root gives none.
std::vector<UsbDevice> usb_devices(const std::string& root = std::string(kSysfsUsbDevices));

// Instance ids of the devices under `root` ("USB\VID_18D1&PID_4EE7\0A1B2C3D"), each composite
// device followed by one id per interface ("USB\VID_05AC&PID_12A8&MI_00\6&1A2B3C4D&0&0000").
std::vector<std::string> usb_device_ids(const std::string& root = std::string(kSysfsUsbDevices));

// The device at a bus and device number, if present.
std::optional<UsbDevice> usb_device_at(uint32_t bus, uint32_t address,
                                       const std::string& root = std::string(kSysfsUsbDevices));

}  // namespace hv::platform
