// The client side of the usbmuxd protocol: list devices, read a pair record, and connect
// through to a port on a device. Each call takes the deadline of its step.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "device_link/device_socket.h"
#include "device_link/pairing_file.h"
#include "device_link/plist.h"

namespace hv::device_link {

inline constexpr uint16_t kUsbmuxdPort = 27015;
inline constexpr uint32_t kUsbmuxdHeaderSize = 16;
// A reply above this length is refused before its body is allocated.
inline constexpr uint32_t kMaxUsbmuxdReply = 16 * 1024 * 1024;
inline constexpr std::string_view kClientVersionString = "holvanta-device-link-1";

struct UsbmuxdHeader {
  uint32_t length = 0;
  uint32_t version = 0;
  uint32_t message = 0;
  uint32_t tag = 0;
};

struct UsbmuxdPacket {
  UsbmuxdHeader header;
  std::string body;  // the request as an XML property list
};

Result<UsbmuxdPacket> build_usbmuxd_packet(const PlistDict& request, uint32_t tag);
Bytes usbmuxd_packet_bytes(const UsbmuxdPacket& packet);

struct UsbmuxdConnection {
  std::unique_ptr<DeviceSocket> socket;
  uint32_t tag = 0;
};

Result<UsbmuxdConnection> connect_usbmuxd_at(const UsbmuxdAddr& addr, uint32_t tag,
                                             Deadline deadline);
Result<void> send_usbmuxd_plist(UsbmuxdConnection& connection, const PlistDict& request,
                                Deadline deadline);
Result<PlistDict> read_usbmuxd_plist(UsbmuxdConnection& connection, Deadline deadline);

struct UsbmuxdConnectionType {
  enum class Kind { kUsb, kNetwork, kUnknown };
  Kind kind = Kind::kUsb;
  bool ipv6 = false;
  std::array<uint8_t, 16> address{};  // the first four bytes for IPv4
  std::string text;                   // of kUnknown
};

struct UsbmuxdDevice {
  UsbmuxdConnectionType connection_type;
  std::string udid;
  uint32_t device_id = 0;
};

Result<std::vector<UsbmuxdDevice>> list_devices(UsbmuxdConnection& connection, Deadline deadline);
// The records of a ListDevices reply; records that name no reachable device are left out.
Result<std::vector<UsbmuxdDevice>> read_device_records(const PlistDict& reply);
Result<PairingFile> read_pair_record(UsbmuxdConnection& connection, std::string_view udid,
                                     Deadline deadline);

// How a caller reaches one device.
class DeviceProvider {
 public:
  virtual ~DeviceProvider() = default;
  virtual std::string describe() const = 0;
  virtual Result<DeviceConnection> connect(uint16_t port, Deadline deadline) const = 0;
  virtual std::string_view label() const = 0;
  virtual Result<PairingFile> load_pairing_file(Deadline deadline) const = 0;
};

class UsbmuxdProvider : public DeviceProvider {
 public:
  UsbmuxdProvider(UsbmuxdAddr addr, uint32_t tag, std::string udid, uint32_t device_id,
                  std::string label)
      : addr_(std::move(addr)),
        tag_(tag),
        udid_(std::move(udid)),
        device_id_(device_id),
        label_(std::move(label)) {}

  std::string describe() const override;
  Result<DeviceConnection> connect(uint16_t port, Deadline deadline) const override;
  std::string_view label() const override { return label_; }
  Result<PairingFile> load_pairing_file(Deadline deadline) const override;

 private:
  UsbmuxdAddr addr_;
  uint32_t tag_;
  std::string udid_;
  uint32_t device_id_;
  std::string label_;
};

std::string fmt_usbmuxd_provider(const UsbmuxdProvider& provider);

// The port in network byte order read as a little-endian number: 62078 is sent as 32498.
inline uint16_t usbmuxd_port_number(uint16_t port) {
  return static_cast<uint16_t>((port & 0xFF) << 8 | port >> 8);
}

}  // namespace hv::device_link
