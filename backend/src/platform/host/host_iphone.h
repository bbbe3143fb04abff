// iPhones of this PC through the usbmuxd daemon, read-only: each iPhone the daemon lists over
// USB is a portable device whose storage and camera folder come through the phone's file service.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/host_usb.h"
#include "platform/portable_devices.h"

namespace hv::platform {

// How iPhones are reached.
struct IphoneLink {
  // Where the daemon listens: "unix:/var/run/usbmuxd", or "127.0.0.1:27015" for a peer on TCP.
  std::string usbmuxd_address = "unix:/var/run/usbmuxd";
  // How long each request to the daemon or a phone may take; one that takes longer fails with
  // hr::kSemTimeout.
  std::chrono::milliseconds step_limit{20'000};
  // Where the USB devices are listed, to give an iPhone the id of its USB device.
  std::string usb_devices_folder = std::string(kSysfsUsbDevices);
};

// Whether a device id is one iphone_ids gives.
bool is_iphone_id(std::string_view id);

// The iPhones the daemon lists over USB, by device id: the id of the phone's USB device, whose
// serial is its UDID. None when the daemon cannot be reached (not installed or not running); a
// failure when it answers the list request with an error or not in time.
DeviceResult<std::vector<std::string>> iphone_ids(const IphoneLink& link);

// The phone's own name (asked of the phone, which tells it before it trusts this PC), "Apple
// Inc." and "Apple iPhone"; the name is "Apple iPhone" too when the phone does not tell it.
DeviceFacts iphone_device_facts(std::string_view id, const IphoneLink& link);

// A read-only connection. The phone's file service is opened at the first request that needs
// it, and again after one that lost it; a phone that does not trust this PC, or is locked, fails
// those requests with hr::kAccessDenied. The "DEVICE" object holds one storage, "Internal
// Storage", which holds the camera folder "DCIM" as the phone shows it; every object below has
// an id made from its path, so the same file keeps its id from one connection to the next.
// A stream reads the file block by block, each block under the step limit, and must be read out
// or dropped before other calls.
DeviceResult<std::unique_ptr<PortableDevice>> open_iphone(std::string_view id,
                                                          const IphoneLink& link);

}  // namespace hv::platform
