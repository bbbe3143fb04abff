/*
 * Pins the user-visible wording of device link errors and the numbering behind it. One test
 * formats a table of errors built through the different factory functions and compares each text
 * exactly. The other walks the AFC status codes by number, checking the text of the known ones and
 * the rejection of the gaps. The tests share no state and need no device, so a failure here means
 * that a text, an enumerator's position or a code mapping has changed.
 */
#include "device_link/error.h"

#include <gtest/gtest.h>

namespace hv::device_link {
namespace {

using K = DeviceLinkErrorKind;

// The rows follow the declared order of the kinds, with several rows for those that wrap a second
// enum. Counting each kind once from 0, kUnexpectedResponse comes out at 11 and kAfc at 34, the
// two positions asserted at the end. Rows that carry a detail also pin whether it is shown: the
// one given to kInternal must not appear in the text, while the one for kUnknownDeviceError
// appears between backquotes with its outer spaces kept.
TEST(DeviceLinkError, DisplayTexts) {
  struct Case {
    DeviceLinkError error;
    const char* text;
  };
  // For the rows made with counts, the first number is the expected or needed amount and the
  // second is what was there. The value 4294967296 is 2^32, which would print as 0 if the count
  // were ever narrowed to 32 bits.
  const Case cases[] = {
      {DeviceLinkError::socket_io(std::make_error_code(std::errc::connection_refused)),
       "device socket io failed"},
      {DeviceLinkError::of(K::kPemParse, "bad base64"), "PEM parse failed"},
      {DeviceLinkError::of(K::kTls, "alert"), "TLS error"},
      {DeviceLinkError::of(K::kTlsVerifierBuild), "TLS verification build failed"},
      {DeviceLinkError::of(K::kTimeout), "Operation Timeout"},
      {DeviceLinkError::plist("bad"), "io on plist"},
      {DeviceLinkError::of(K::kUtf8Convert, "x"), "can't convert bytes to utf8"},
      {DeviceLinkError::of(K::kUtf8Parse), "failed to parse bytes as valid utf8"},
      {DeviceLinkError::of(K::kIpAddrParse), "cannot parse string as IpAddr"},
      {DeviceLinkError::counts(K::kNotEnoughBytes, 16, 10),
       "not enough bytes, expected 16, got 10"},
      {DeviceLinkError::of(K::kIntegerOverflow), "integer overflow"},
      {DeviceLinkError::unexpected_response("missing PairRecordData in pair record response"),
       "unexpected response from device: missing PairRecordData in pair record response"},
      {DeviceLinkError::of(K::kProhibited), "this request was prohibited"},
      {DeviceLinkError::of(K::kUnknownDeviceError, " PasswordProtected (x) "),
       "unknown error ` PasswordProtected (x) ` returned from device"},
      {DeviceLinkError::of(K::kInternal, "secret detail"), "internal error"},
      {DeviceLinkError::of(K::kNoSslSession), "no SSL session is active"},
      {DeviceLinkError::of(K::kNoPairingFile), "device does not have pairing file"},
      {DeviceLinkError::of(K::kNoConnection), "no established connection"},
      {DeviceLinkError::of(K::kNotFound), "not found"},
      {DeviceLinkError::of(K::kServiceNotFound), "service not found"},
      {DeviceLinkError::of(K::kDeviceNotFound), "device not found"},
      {DeviceLinkError::of(K::kLocked), "device locked"},
      {DeviceLinkError::of(K::kDeveloperModeOff), "Developer mode is not enabled"},
      {DeviceLinkError::of(K::kWatchKeyUnsupported), "unsupported watch key"},
      {DeviceLinkError::of(K::kMalformed), "malformed command"},
      {DeviceLinkError::of(K::kCanceledByUser), "canceled by user"},
      {DeviceLinkError::of(K::kBadBuildManifest), "bad build manifest"},
      {DeviceLinkError::of(K::kImageNotMounted), "image not mounted"},
      {DeviceLinkError::of(K::kInvalidArguments), "invalid arguments were passed"},
      {DeviceLinkError::of(K::kInvalidString), "invalid string was passed"},
      {DeviceLinkError::counts(K::kBufferTooSmall, 4294967296, 0),
       "buffer passed is too small - needs 4294967296, got 0"},
      {DeviceLinkError::of_heartbeat(HeartbeatError::kWentToSleep), "device went to sleep"},
      {DeviceLinkError::of_heartbeat(HeartbeatError::kTimedOut), "heartbeat timeout"},
      {DeviceLinkError::of_tunnel(TunnelPacketError::kTooShort), "CDTunnel packet too short"},
      {DeviceLinkError::of_tunnel(TunnelPacketError::kBadMagic), "CDTunnel packet invalid magic"},
      {DeviceLinkError::of_tunnel(TunnelPacketError::kSizeMismatch),
       "proclaimed packet size does not match actual size"},
      {DeviceLinkError::of_usbmuxd({UsbmuxdErrorKind::kConnectionRefused, ""}),
       "device refused connection"},
      {DeviceLinkError::of_usbmuxd({UsbmuxdErrorKind::kBadCommand, ""}), "bad command"},
      {DeviceLinkError::of_usbmuxd({UsbmuxdErrorKind::kBadDevice, ""}), "bad device"},
      {DeviceLinkError::of_usbmuxd({UsbmuxdErrorKind::kBadVersion, ""}), "usb bad version"},
      {DeviceLinkError::of_usbmuxd({UsbmuxdErrorKind::kMissingField, "DeviceID"}),
       "request missing required field: DeviceID"},
      {DeviceLinkError::of_usbmuxd({UsbmuxdErrorKind::kUnexpectedFieldType, "PortNumber"}),
       "request field had an unexpected type: PortNumber"},
      {DeviceLinkError::of_usbmuxd({UsbmuxdErrorKind::kUnknownMessageType, "Listen"}),
       "unknown or unsupported MessageType: Listen"},
      {DeviceLinkError::of_afc(AfcErrorCode::kObjectNotFound), "afc error: Object not found"},
      {DeviceLinkError::of_afc(AfcErrorCode::kUnknownOpcode), "afc error: Unknown AFC opcode"},
  };
  // The comparison is exact, so a change of case or punctuation in a text fails the row.
  for (const auto& c : cases) EXPECT_EQ(fmt_device_link_error(c.error), c.text);
  // The variants keep the declared order.
  EXPECT_EQ(static_cast<int>(K::kAfc), 34);
  // Position 11 fixes the early part of the enum and 34 the end of it. Inserting a kind before
  // kUnexpectedResponse shifts both numbers, and inserting one between the two shifts only kAfc.
  EXPECT_EQ(static_cast<int>(K::kUnexpectedResponse), 11);
}

// The known codes form two runs, 0 to 23 and 30 to 36. The index into the first array is the code
// itself, so the order of the strings is part of the check.
TEST(DeviceLinkError, AfcCodes) {
  const char* texts[] = {"Success",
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
                         "Internal error"};
  // The result of afc_code_from is dereferenced directly, since each code in this run has to be
  // known.
  for (uint32_t i = 0; i < 24; ++i) EXPECT_EQ(afc_code_text(*afc_code_from(i)), texts[i]);
  // The codes 24 to 29 lie between the runs and must give no value. The streamed number tells
  // which one failed.
  for (uint32_t i = 24; i < 30; ++i) EXPECT_FALSE(afc_code_from(i)) << i;
  // Entry 0 here belongs to code 30, so the loop subtracts 30: code 34 reads high[4], "Unknown AFC
  // opcode".
  const char* high[] = {"Multiplexer error",     "Out of memory",      "Not enough data",
                        "Directory not empty",   "Unknown AFC opcode", "Invalid AFC magic",
                        "Missing file attribute"};
  for (uint32_t i = 30; i < 37; ++i) EXPECT_EQ(afc_code_text(*afc_code_from(i)), high[i - 30]);
  // The first number past the upper run, which catches a range check that is off by one.
  EXPECT_FALSE(afc_code_from(37));
  // The largest 32-bit value must be refused as well, not wrapped or cast into the enum.
  EXPECT_FALSE(afc_code_from(0xFFFFFFFF));
}

}  // namespace
}  // namespace hv::device_link
