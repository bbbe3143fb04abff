// Android phones (and other MTP devices) of this PC through libmtp, read-only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/host_usb.h"
#include "platform/portable_devices.h"

namespace hv::platform {

// The MTP devices on the USB bus, by device id (mtp_device_id); none when no phone is
// attached, a failure when the USB bus cannot be asked. Blocks while devices are probed.
DeviceResult<std::vector<std::string>> mtp_phone_ids(
    const std::string& sysfs_root = std::string(kSysfsUsbDevices));

// The phone's own name, maker and model; empty texts when it cannot be opened.
DeviceFacts mtp_phone_facts(std::string_view id,
                            const std::string& sysfs_root = std::string(kSysfsUsbDevices));

// A read-only connection. Connections to one phone opened at the same time share its one MTP
// session, taking turns call by call.
DeviceResult<std::unique_ptr<PortableDevice>> open_mtp_phone(
    std::string_view id, const std::string& sysfs_root = std::string(kSysfsUsbDevices));

}  // namespace hv::platform
