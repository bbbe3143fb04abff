// The one error type of the device link. Callers show an error only through its display text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

namespace hv::device_link {

enum class HeartbeatError { kWentToSleep, kTimedOut };
enum class TunnelPacketError { kTooShort, kBadMagic, kSizeMismatch };

enum class UsbmuxdErrorKind {
  kConnectionRefused,
  kBadCommand,
  kBadDevice,
  kBadVersion,
  kMissingField,
  kUnexpectedFieldType,
  kUnknownMessageType,
};

struct UsbmuxdError {
  UsbmuxdErrorKind kind = UsbmuxdErrorKind::kBadCommand;
  std::string detail;  // the field name or message type of the kinds that carry one
};

// A status code of the AFC file service; codes 24 to 29 do not exist.
enum class AfcErrorCode : uint32_t {
  kSuccess = 0,
  kUnknownError = 1,
  kOpHeaderInvalid = 2,
  kNoResources = 3,
  kReadError = 4,
  kWriteError = 5,
  kUnknownPacketType = 6,
  kInvalidArg = 7,
  kObjectNotFound = 8,
  kObjectIsDir = 9,
  kPermDenied = 10,
  kServiceNotConnected = 11,
  kOpTimeout = 12,
  kTooMuchData = 13,
  kEndOfData = 14,
  kOpNotSupported = 15,
  kObjectExists = 16,
  kObjectBusy = 17,
  kNoSpaceLeft = 18,
  kOpWouldBlock = 19,
  kIoError = 20,
  kOpInterrupted = 21,
  kOpInProgress = 22,
  kInternalError = 23,
  kMuxError = 30,
  kNoMem = 31,
  kNotEnoughData = 32,
  kDirNotEmpty = 33,
  kUnknownOpcode = 34,
  kInvalidMagic = 35,
  kMissingAttribute = 36,
};

std::optional<AfcErrorCode> afc_code_from(uint32_t value);
std::string afc_code_text(AfcErrorCode code);

enum class DeviceLinkErrorKind {
  kSocketIo,
  kPemParse,
  kTls,
  kTlsVerifierBuild,
  kTimeout,
  kPlist,
  kUtf8Convert,
  kUtf8Parse,
  kIpAddrParse,
  kNotEnoughBytes,
  kIntegerOverflow,
  kUnexpectedResponse,
  kProhibited,
  kUnknownDeviceError,
  kInternal,
  kNoSslSession,
  kNoPairingFile,
  kNoConnection,
  kNotFound,
  kServiceNotFound,
  kDeviceNotFound,
  kLocked,
  kDeveloperModeOff,
  kWatchKeyUnsupported,
  kMalformed,
  kCanceledByUser,
  kBadBuildManifest,
  kImageNotMounted,
  kInvalidArguments,
  kInvalidString,
  kBufferTooSmall,
  kHeartbeat,
  kTunnelPacket,
  kUsbmuxd,
  kAfc,
};

struct DeviceLinkError {
  DeviceLinkErrorKind kind = DeviceLinkErrorKind::kInternal;
  // The operating system's error of SocketIo.
  std::error_code io;
  // The shown text of UnexpectedResponse and UnknownDeviceError; the hidden cause of the
  // kinds that wrap a lower-level error (PemParse, Tls, Plist, Utf8..., Internal).
  std::string text;
  // Expected/needed and got counts of NotEnoughBytes and BufferTooSmall.
  uint64_t first = 0;
  uint64_t second = 0;
  HeartbeatError heartbeat = HeartbeatError::kTimedOut;
  TunnelPacketError tunnel = TunnelPacketError::kTooShort;
  UsbmuxdError usbmuxd;
  AfcErrorCode afc = AfcErrorCode::kUnknownError;

  static DeviceLinkError of(DeviceLinkErrorKind kind, std::string text = {});
  static DeviceLinkError socket_io(std::error_code io);
  static DeviceLinkError plist(std::string cause);
  static DeviceLinkError unexpected_response(std::string text);
  static DeviceLinkError counts(DeviceLinkErrorKind kind, uint64_t first, uint64_t second);
  static DeviceLinkError of_heartbeat(HeartbeatError e);
  static DeviceLinkError of_tunnel(TunnelPacketError e);
  static DeviceLinkError of_usbmuxd(UsbmuxdError e);
  static DeviceLinkError of_afc(AfcErrorCode code);
};

std::string fmt_device_link_error(const DeviceLinkError& error);

}  // namespace hv::device_link
