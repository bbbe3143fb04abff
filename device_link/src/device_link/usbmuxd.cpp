/*
 * Speaks the usbmuxd protocol as a client: a property-list request goes out behind a 16-byte
 * little-endian header, and one framed dictionary comes back. Calls that need an answer go through
 * exchange_reply, which pairs send_usbmuxd_plist with read_usbmuxd_plist under the caller's
 * deadline. Device lists are parsed in two stages, first into borrowed raw records, then into
 * owned devices. The provider's connect and load_pairing_file each open a fresh connection; after
 * a successful Connect that socket stops carrying usbmuxd messages and becomes the stream to the
 * device port.
 */
#include "device_link/usbmuxd.h"

#include <cstdio>

namespace hv::device_link {
namespace {

constexpr uint32_t kVersion = 1;
constexpr uint32_t kPlistMessage = 8;

Failure plist_error(const char* what) { return fail(DeviceLinkError::plist(what)); }

// Writes the low byte first whatever the host's byte order: 0x01020304 goes out as 04 03 02 01.
void put_le(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The bytes are widened to uint32_t before shifting; a plain uint8_t would promote to int, where a
// top byte of 0x80 or more shifted by 24 does not fit. The caller must supply four readable bytes.
uint32_t get_le(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

std::string hex2(uint8_t b) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", b);
  return text;
}

// A Network record's address blob: see the layout table in device_from_network.
std::optional<UsbmuxdConnectionType> network_type(const SecureBytes* blob) {
  using Kind = UsbmuxdConnectionType::Kind;
  // An empty result makes the caller drop the device, while the kUnknown results below keep it in
  // the list with a text to show.
  if (!blob || blob->size() < 8) return std::nullopt;
  const SecureBytes& b = *blob;
  uint8_t b0 = b[0];
  bool v4 = b0 == 2 || b0 == 16;
  bool v6 = b0 == 23 || b0 == 28;
  // A first byte of 30 gives the text "Network 1E". The family is judged before the full length,
  // so a short blob of an unknown family is still reported.
  if (!v4 && !v6) return UsbmuxdConnectionType{Kind::kUnknown, false, {}, "Network " + hex2(b0)};
  // With a length byte first, the family stands in the second byte.
  if (b0 == 16 && b[1] != 2)
    return UsbmuxdConnectionType{Kind::kUnknown, false, {}, "Network " + hex2(b[1])};
  if (b0 == 28 && b[1] != 23) {
    return UsbmuxdConnectionType{Kind::kUnknown, false, {}, "Network " + hex2(b[1])};
  }
  UsbmuxdConnectionType t{Kind::kNetwork, v6, {}, {}};
  // Rules out reading past the blob: the IPv6 copy runs to offset 23, beyond the eight bytes
  // checked at the top.
  size_t least = v4 ? 16 : 28;
  if (b.size() < least) return std::nullopt;
  if (v4) {
    std::copy(b.begin() + 4, b.begin() + 8, t.address.begin());
  } else {
    std::copy(b.begin() + 8, b.begin() + 24, t.address.begin());
  }
  return t;
}

// Borrows from the parsed reply: the pointers refer to strings and data inside the PlistDict, so a
// record must not outlive it. network_address is null when the reply has none.
struct RawRecord {
  uint32_t device_id;
  const std::string* connection_type;
  const std::string* serial;
  const SecureBytes* network_address;
};

std::optional<RawRecord> raw_device_record(const PlistValue& v) {
  const PlistDict* record = v.get<PlistDict>();
  if (!record) return std::nullopt;
  const PlistValue* id = dict_find(*record, "DeviceID");
  const PlistValue* props_value = dict_find(*record, "Properties");
  if (!id || !props_value || !id->get<PlistInteger>() || !props_value->get<PlistDict>()) {
    return std::nullopt;
  }
  auto id_value = id->get<PlistInteger>()->as_unsigned();
  // Refused rather than truncated: 4294967297 cast to uint32_t would become 1 and name a different
  // device.
  if (!id_value || *id_value > UINT32_MAX) return std::nullopt;
  const PlistDict& props = *props_value->get<PlistDict>();
  const PlistValue* type = dict_find(props, "ConnectionType");
  const PlistValue* serial = dict_find(props, "SerialNumber");
  const PlistValue* address = dict_find(props, "NetworkAddress");
  if (!type || !serial || !type->get<std::string>() || !serial->get<std::string>()) {
    return std::nullopt;
  }
  // A missing address is accepted at this stage, since only Network records need one; an address
  // of another type makes the record malformed, even for USB.
  if (address && !address->get<SecureBytes>()) return std::nullopt;
  return RawRecord{static_cast<uint32_t>(*id_value), type->get<std::string>(),
                   serial->get<std::string>(), address ? address->get<SecureBytes>() : nullptr};
}

// Turns a borrowed record into an owning one. It gives nothing only for a Network record whose
// address is missing or too short; an unfamiliar connection type is kept as kUnknown under its own
// name.
std::optional<UsbmuxdDevice> device_from_record(const RawRecord& r) {
  UsbmuxdDevice device{{}, *r.serial, r.device_id};
  if (*r.connection_type == "USB") {
    device.connection_type.kind = UsbmuxdConnectionType::Kind::kUsb;
  } else if (*r.connection_type == "Network") {
    auto t = network_type(r.network_address);
    if (!t) return std::nullopt;
    device.connection_type = std::move(*t);
  } else {
    device.connection_type = {UsbmuxdConnectionType::Kind::kUnknown, false, {}, *r.connection_type};
  }
  return device;
}

// The result is wrapped from a PlistDict, so callers may dereference get<PlistDict>() on a
// successful reply without a null check.
Result<PlistValue> exchange_reply(UsbmuxdConnection& c, const PlistDict& request, Deadline d) {
  if (auto sent = send_usbmuxd_plist(c, request, d); !sent) return fail(std::move(sent).error());
  auto reply = read_usbmuxd_plist(c, d);
  if (!reply) return fail(std::move(reply).error());
  return PlistValue(std::move(*reply));
}

Failure connect_code_error(const PlistValue* number) {
  const PlistInteger* n = number ? number->get<PlistInteger>() : nullptr;
  if (!n)
    return fail(
        DeviceLinkError::unexpected_response("missing Number field in usbmuxd connect response"));
  auto code = n->as_unsigned();
  UsbmuxdErrorKind kind;
  // A number with no unsigned form becomes UINT64_MAX, which no case matches, so it ends in the
  // default branch with unlisted codes such as 4.
  switch (code.value_or(UINT64_MAX)) {
    case 1:
      kind = UsbmuxdErrorKind::kBadCommand;
      break;
    case 2:
      kind = UsbmuxdErrorKind::kBadDevice;
      break;
    case 3:
      kind = UsbmuxdErrorKind::kConnectionRefused;
      break;
    case 6:
      kind = UsbmuxdErrorKind::kBadVersion;
      break;
    default:
      return fail(DeviceLinkError::unexpected_response("unknown usbmuxd connect error code"));
  }
  return fail(DeviceLinkError::of_usbmuxd({kind, {}}));
}

}  // namespace

Result<UsbmuxdPacket> build_usbmuxd_packet(const PlistDict& request, uint32_t tag) {
  auto xml = write_xml_plist(request);
  if (!xml) return fail(std::move(xml).error());
  // Checked before the cast below, so the size fits in 32 bits and adding the header cannot wrap.
  // The length field counts header and body together: 300 bytes of XML give 316.
  if (xml->size() > kMaxUsbmuxdReply) return plist_error("request too large");
  UsbmuxdHeader h{static_cast<uint32_t>(xml->size()) + kUsbmuxdHeaderSize, kVersion, kPlistMessage,
                  tag};
  return UsbmuxdPacket{h, std::move(*xml)};
}

Bytes usbmuxd_packet_bytes(const UsbmuxdPacket& packet) {
  Bytes out;
  out.reserve(kUsbmuxdHeaderSize + packet.body.size());
  for (uint32_t v :
       {packet.header.length, packet.header.version, packet.header.message, packet.header.tag}) {
    put_le(out, v);
  }
  out.insert(out.end(), packet.body.begin(), packet.body.end());
  return out;
}

Result<UsbmuxdConnection> connect_usbmuxd_at(const UsbmuxdAddr& addr, uint32_t tag,
                                             Deadline deadline) {
  auto socket = connect_socket(addr, deadline);
  if (!socket) return fail(std::move(socket).error());
  return UsbmuxdConnection{std::make_unique<WrappedSocket>(std::move(*socket)), tag};
}

Result<void> send_usbmuxd_plist(UsbmuxdConnection& c, const PlistDict& request, Deadline deadline) {
  auto packet = build_usbmuxd_packet(request, c.tag);
  if (!packet) return fail(std::move(packet).error());
  return write_all(*c.socket, usbmuxd_packet_bytes(*packet), deadline);
}

Result<PlistDict> read_usbmuxd_plist(UsbmuxdConnection& c, Deadline deadline) {
  uint8_t header[kUsbmuxdHeaderSize];
  if (auto r = read_exact(*c.socket, header, deadline); !r) return fail(std::move(r).error());
  uint32_t length = get_le(header);
  // The lower bound keeps the subtraction below from wrapping to a huge size; a length of exactly
  // 16 is let through and leaves an empty body for read_plist.
  if (length < kUsbmuxdHeaderSize || length > kMaxUsbmuxdReply) {
    return fail(DeviceLinkError::socket_io(std::make_error_code(std::errc::message_size)));
  }
  SecureBytes body(length - kUsbmuxdHeaderSize);
  if (auto r = read_exact(*c.socket, body, deadline); !r) return fail(std::move(r).error());
  auto value = read_plist(body);
  if (!value) return fail(std::move(value).error());
  PlistDict* dict = value->get<PlistDict>();
  if (!dict) return plist_error("usbmuxd reply is not a dictionary");
  return std::move(*dict);
}

Result<std::vector<UsbmuxdDevice>> read_device_records(const PlistDict& reply) {
  const PlistValue* list = dict_find(reply, "DeviceList");
  if (!list || !list->get<PlistArray>()) return plist_error("usbmuxd reply without DeviceList");
  // Two passes keep two outcomes apart: one malformed record fails the entire list, while a
  // well-formed Network record without a usable address is merely left out. An empty DeviceList
  // gives an empty vector, not an error.
  std::vector<RawRecord> records;
  for (const auto& item : *list->get<PlistArray>()) {
    auto raw = raw_device_record(item);
    if (!raw) return plist_error("usbmuxd device record malformed");
    records.push_back(*raw);
  }
  std::vector<UsbmuxdDevice> devices;
  for (const auto& r : records) {
    if (auto device = device_from_record(r)) devices.push_back(std::move(*device));
  }
  return devices;
}

Result<std::vector<UsbmuxdDevice>> list_devices(UsbmuxdConnection& c, Deadline deadline) {
  PlistDict request = {{"MessageType", "ListDevices"},
                       {"ClientVersionString", std::string(kClientVersionString)},
                       {"kLibUSBMuxVersion", plist_int(3)}};
  auto reply = exchange_reply(c, request, deadline);
  if (!reply) return fail(std::move(reply).error());
  return read_device_records(*reply->get<PlistDict>());
}

Result<PairingFile> read_pair_record(UsbmuxdConnection& c, std::string_view udid,
                                     Deadline deadline) {
  PlistDict request = {{"MessageType", "ReadPairRecord"}, {"PairRecordID", std::string(udid)}};
  auto reply = exchange_reply(c, request, deadline);
  if (!reply) return fail(std::move(reply).error());
  const PlistValue* data = dict_find(*reply->get<PlistDict>(), "PairRecordData");
  if (!data || !data->get<SecureBytes>()) {
    return fail(
        DeviceLinkError::unexpected_response("missing PairRecordData in pair record response"));
  }
  return pairing_file_from_bytes(*data->get<SecureBytes>());
}

std::string UsbmuxdProvider::describe() const {
  return "UsbmuxdProvider { addr: " + addr_.debug_text() + ", tag: " + std::to_string(tag_) +
         ", udid: \"" + udid_ + "\", device_id: " + std::to_string(device_id_) + ", label: \"" +
         label_ + "\" }";
}

std::string fmt_usbmuxd_provider(const UsbmuxdProvider& provider) { return provider.describe(); }

Result<DeviceConnection> UsbmuxdProvider::connect(uint16_t port, Deadline deadline) const {
  auto c = connect_usbmuxd_at(addr_, tag_, deadline);
  if (!c) return fail(std::move(c).error());
  // The port goes out byte-swapped: 50000 is 0xC350 and is sent as 0x50C3, or 20675.
  PlistDict request = {{"MessageType", "Connect"},
                       {"DeviceID", PlistInteger::of_unsigned(device_id_)},
                       {"PortNumber", PlistInteger::of_unsigned(usbmuxd_port_number(port))}};
  // On every failure the usbmuxd connection is dropped, closing its socket.
  auto reply = exchange_reply(*c, request, deadline);
  if (!reply) return fail(std::move(reply).error());
  const PlistValue* number = dict_find(*reply->get<PlistDict>(), "Number");
  const PlistInteger* n = number ? number->get<PlistInteger>() : nullptr;
  // Only a Number of zero means connected. Anything else, a missing or non-integer Number
  // included, is sorted out by connect_code_error.
  if (!n || n->negative || n->magnitude != 0) return connect_code_error(number);
  // From here the socket carries the device port's own bytes, so it is moved out and the usbmuxd
  // wrapper is left without one.
  return new_device_connection(std::move(c->socket), label_);
}

Result<PairingFile> UsbmuxdProvider::load_pairing_file(Deadline deadline) const {
  auto c = connect_usbmuxd_at(addr_, tag_, deadline);
  if (!c) return fail(std::move(c).error());
  return read_pair_record(*c, udid_, deadline);
}

}  // namespace hv::device_link
