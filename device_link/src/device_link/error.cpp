/*
 * Builds the error values of the device link and turns them into text. The factories set a kind
 * and the fields that go with it; fmt_device_link_error then chooses by kind between a text made
 * from those fields and a fixed one from a table. AFC codes have their own table, which also
 * decides which numbers count as known codes. Both tables are indexed by the number of the enum
 * value, so a change in an enum's order or size needs the same change in its table.
 */
#include "device_link/error.h"

#include <array>
#include <utility>

namespace hv::device_link {
namespace {

// Indexed by status code; nullptr marks the codes that do not exist.
constexpr std::array<const char*, 37> kAfcTexts = {
    "Success",
    "Unknown error",
    "Operation header invalid",
    "No resources available",
    "Read error",
    "Write error",
    "Unknown packet type",
    "Invalid argument",
    "Object not found",
    "Object is a directory",
    "Permission denied",
    "Service not connected",
    "Operation timed out",
    "Too much data",
    "End of data",
    "Operation not supported",
    "Object already exists",
    "Object is busy",
    "No space left",
    "Operation would block",
    "I/O error",
    "Operation interrupted",
    "Operation in progress",
    "Internal error",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "Multiplexer error",
    "Out of memory",
    "Not enough data",
    "Directory not empty",
    "Unknown AFC opcode",
    "Invalid AFC magic",
    "Missing file attribute",
};

// Fixed texts in the order of DeviceLinkErrorKind; templates are filled in fmt_device_link_error.
constexpr std::array<const char*, 35> kFixedTexts = {
    "device socket io failed",
    "PEM parse failed",
    "TLS error",
    "TLS verification build failed",
    "Operation Timeout",
    "io on plist",
    "can't convert bytes to utf8",
    "failed to parse bytes as valid utf8",
    "cannot parse string as IpAddr",
    nullptr,
    "integer overflow",
    nullptr,
    "this request was prohibited",
    nullptr,
    "internal error",
    "no SSL session is active",
    "device does not have pairing file",
    "no established connection",
    "not found",
    "service not found",
    "device not found",
    "device locked",
    "Developer mode is not enabled",
    "unsupported watch key",
    "malformed command",
    "canceled by user",
    "bad build manifest",
    "image not mounted",
    "invalid arguments were passed",
    "invalid string was passed",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

std::string heartbeat_text(HeartbeatError e) {
  // Any value other than kWentToSleep reads as a timeout.
  return e == HeartbeatError::kWentToSleep ? "device went to sleep" : "heartbeat timeout";
}

std::string tunnel_text(TunnelPacketError e) {
  switch (e) {
    case TunnelPacketError::kTooShort:
      return "CDTunnel packet too short";
    case TunnelPacketError::kBadMagic:
      return "CDTunnel packet invalid magic";
    case TunnelPacketError::kSizeMismatch:
      return "proclaimed packet size does not match actual size";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // when a new enumerator has no text.
  return {};
}

std::string usbmuxd_text(const UsbmuxdError& e) {
  // Only the last three kinds show `detail`; for the others it is left out of the text.
  switch (e.kind) {
    case UsbmuxdErrorKind::kConnectionRefused:
      return "device refused connection";
    case UsbmuxdErrorKind::kBadCommand:
      return "bad command";
    case UsbmuxdErrorKind::kBadDevice:
      return "bad device";
    case UsbmuxdErrorKind::kBadVersion:
      return "usb bad version";
    case UsbmuxdErrorKind::kMissingField:
      return "request missing required field: " + e.detail;
    case UsbmuxdErrorKind::kUnexpectedFieldType:
      return "request field had an unexpected type: " + e.detail;
    case UsbmuxdErrorKind::kUnknownMessageType:
      return "unknown or unsupported MessageType: " + e.detail;
  }
  return {};
}

}  // namespace

std::optional<AfcErrorCode> afc_code_from(uint32_t value) {
  // The range is checked first, so the table is never read past its end. 8 is a known code, 25
  // falls in the gap from 24 to 29 and 37 is past the end; both of these give nullopt. 0 is
  // accepted too, as "Success", so the caller has to tell success from failure itself.
  if (value >= kAfcTexts.size() || kAfcTexts[value] == nullptr) return std::nullopt;
  return static_cast<AfcErrorCode>(value);
}

std::string afc_code_text(AfcErrorCode code) {
  auto i = static_cast<uint32_t>(code);
  // An enum value can hold a number without a text, so range and gap are checked again; a
  // std::string must not be built from a null pointer. Such a code gives an empty text.
  return i < kAfcTexts.size() && kAfcTexts[i] ? kAfcTexts[i] : "";
}

// The other factories start from this one and then fill in their own field, leaving the rest at
// their defaults.
DeviceLinkError DeviceLinkError::of(DeviceLinkErrorKind kind, std::string text) {
  DeviceLinkError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

DeviceLinkError DeviceLinkError::socket_io(std::error_code io) {
  DeviceLinkError e = of(DeviceLinkErrorKind::kSocketIo);
  // The formatted text does not include this code, so whoever needs the system's cause must read
  // it from `io`.
  e.io = io;
  return e;
}

DeviceLinkError DeviceLinkError::plist(std::string cause) {
  // The cause is kept in `text` only; the message for this kind is a fixed one that does not show
  // it.
  return of(DeviceLinkErrorKind::kPlist, std::move(cause));
}

DeviceLinkError DeviceLinkError::unexpected_response(std::string text) {
  return of(DeviceLinkErrorKind::kUnexpectedResponse, std::move(text));
}

// `first` is the size needed and `second` the size at hand. With kNotEnoughBytes, 40 and 12 read
// "not enough bytes, expected 40, got 12".
DeviceLinkError DeviceLinkError::counts(DeviceLinkErrorKind kind, uint64_t first, uint64_t second) {
  DeviceLinkError e = of(kind);
  e.first = first;
  e.second = second;
  return e;
}

DeviceLinkError DeviceLinkError::of_heartbeat(HeartbeatError h) {
  DeviceLinkError e = of(DeviceLinkErrorKind::kHeartbeat);
  e.heartbeat = h;
  return e;
}

DeviceLinkError DeviceLinkError::of_tunnel(TunnelPacketError t) {
  DeviceLinkError e = of(DeviceLinkErrorKind::kTunnelPacket);
  e.tunnel = t;
  return e;
}

DeviceLinkError DeviceLinkError::of_usbmuxd(UsbmuxdError u) {
  DeviceLinkError e = of(DeviceLinkErrorKind::kUsbmuxd);
  e.usbmuxd = std::move(u);
  return e;
}

DeviceLinkError DeviceLinkError::of_afc(AfcErrorCode code) {
  DeviceLinkError e = of(DeviceLinkErrorKind::kAfc);
  e.afc = code;
  return e;
}

std::string fmt_device_link_error(const DeviceLinkError& e) {
  using K = DeviceLinkErrorKind;
  switch (e.kind) {
    case K::kNotEnoughBytes:
      return "not enough bytes, expected " + std::to_string(e.first) + ", got " +
             std::to_string(e.second);
    case K::kBufferTooSmall:
      return "buffer passed is too small - needs " + std::to_string(e.first) + ", got " +
             std::to_string(e.second);
    case K::kUnexpectedResponse:
      return "unexpected response from device: " + e.text;
    case K::kUnknownDeviceError:
      return "unknown error `" + e.text + "` returned from device";
    case K::kHeartbeat:
      return heartbeat_text(e.heartbeat);
    case K::kTunnelPacket:
      return tunnel_text(e.tunnel);
    case K::kUsbmuxd:
      return usbmuxd_text(e.usbmuxd);
    case K::kAfc:
      return "afc error: " + afc_code_text(e.afc);
    default:
      // Each null entry of kFixedTexts belongs to a kind with its own case above. A new kind needs
      // either a text in the table or a case here, since a null entry reaching this line would
      // build a string from a null pointer.
      return kFixedTexts[static_cast<size_t>(e.kind)];
  }
}

}  // namespace hv::device_link
