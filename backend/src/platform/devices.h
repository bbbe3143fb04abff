// The machine's devices: phones and cameras, Apple's service for iPhones, the USB device list.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/portable_devices.h"

namespace hv::platform {

// Devices plugged into the machine, other than drives.
class Devices {
 public:
  virtual ~Devices() = default;

  // Where Apple's mobile device service listens: "127.0.0.1:27015" as on Windows, or "unix:"
  // and a socket path where a Linux daemon serves the same protocol.
  virtual std::string apple_service_address() { return "127.0.0.1:27015"; }
  // Whether Apple's USB driver is installed; false where the machine cannot tell.
  virtual bool apple_driver_present() { return false; }

  // Portable devices (phones, cameras) present now, by device id, in the device manager's
  // order, the list refreshed first. hr::kClassNotRegistered when the device manager itself
  // cannot be made (the system's portable-device layer is missing); another failure when it was
  // made but could not list. A machine without portable devices has none.
  virtual DeviceResult<std::vector<std::string>> portable_device_ids() {
    return std::vector<std::string>{};
  }
  // What the device manager tells of one device; empty texts when it cannot say.
  virtual DeviceFacts portable_device_facts(std::string_view /*id*/) { return {}; }
  // A read-only connection to one device.
  virtual DeviceResult<std::unique_ptr<PortableDevice>> open_portable_device(
      std::string_view /*id*/) {
    return fail(DeviceError{hr::kNotFound});
  }
  // Instance ids of the USB devices present ("USB\VID_18D1&PID_4EE7\0A1B2C3D", one interface
  // of a composite device "USB\VID_05AC&PID_12A8&MI_00\7&1C2B3A&0&0000"), in the system's
  // order; empty when they cannot be listed.
  virtual std::vector<std::string> usb_device_ids() { return {}; }
};

// The installed machine's devices (see machine()).
Devices& devices();

}  // namespace hv::platform
