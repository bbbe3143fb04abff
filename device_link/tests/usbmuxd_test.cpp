/*
 * Tests the usbmuxd client mostly against FakeUsbmuxd on loopback: a test scripts a reply or a
 * fault, calls the client, then checks the result and often the request that the fake logged.
 * list_devices and read_pair_record work on a connection the caller holds, while UsbmuxdProvider
 * opens its own for each operation. Several tests also wait until the fake has seen its sockets
 * closed, so a leaked connection fails the test. Record decoding, address parsing and packet
 * building are checked directly, without a socket.
 */
#include "device_link/usbmuxd.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include "fake_usbmuxd.h"
#include "pair_records.h"
#include "test_support.h"

namespace hv::device_link {
namespace {

using namespace std::chrono_literals;
using testing::FakeUsbmuxd;
using testing::Fault;
using testing::xml_reply;

// Generous: these steps must succeed on a busy machine.
Deadline soon() { return deadline_in(20s); }

UsbmuxdAddr addr_of(const FakeUsbmuxd& fake) { return *UsbmuxdAddr::tcp("127.0.0.1", fake.port()); }

// The tag given here ends up in the header of the requests sent on this connection. EXPECT_TRUE is
// used because the ASSERT macros need a function that returns void.
UsbmuxdConnection open(const FakeUsbmuxd& fake, uint32_t tag = 0) {
  auto c = connect_usbmuxd_at(addr_of(fake), tag, soon());
  EXPECT_TRUE(c);
  return std::move(*c);
}

// Tag 5, device id 9 and the label are fixed so that tests can find them again in logged requests,
// in the connection and in describe().
UsbmuxdProvider provider(const FakeUsbmuxd& fake) {
  return UsbmuxdProvider(addr_of(fake), 5, "00008110-001A2B3C4D5E6F70", 9, "holvanta");
}

std::string text_of(const DeviceLinkError& e) { return fmt_device_link_error(e); }

TEST(Usbmuxd, ListDevicesRequestHeaderAndKeyOrder) {
  FakeUsbmuxd fake;
  auto c = open(fake);
  auto devices = list_devices(c, soon());
  ASSERT_TRUE(devices) << text_of(devices.error());
  // With no list reply set, the fake answers with no devices, which counts as success and not as
  // an error.
  EXPECT_TRUE(devices->empty());
  auto log = fake.requests();
  ASSERT_EQ(log.size(), 1u);
  const auto& r = log[0];
  // The length field counts the 16 header bytes as well as the body.
  EXPECT_EQ(r.length, r.body.size() + 16);
  EXPECT_EQ(r.version, 1u);
  EXPECT_EQ(r.message, 8u);
  EXPECT_EQ(r.tag, 0u);
  // Comparing whole vectors pins the order of the keys, not just their presence.
  EXPECT_EQ(r.keys,
            (std::vector<std::string>{"MessageType", "ClientVersionString", "kLibUSBMuxVersion"}));
  EXPECT_EQ(r.values.at("MessageType"),
            (std::pair<std::string, std::string>{"string", "ListDevices"}));
  EXPECT_EQ(r.values.at("kLibUSBMuxVersion"),
            (std::pair<std::string, std::string>{"integer", "3"}));
  EXPECT_TRUE(
      r.body.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC"));
  EXPECT_EQ(UsbmuxdAddr::loopback_default().debug_text(), "TcpSocket(127.0.0.1:27015)");
}

TEST(Usbmuxd, ConnectSendsSwappedPortAndTunnels) {
  FakeUsbmuxd fake;
  // The fake is told the real port number, although the request carries the swapped one; result 0
  // means connected.
  fake.set_connect_number(62078, 0);
  fake.set_connect_number(1, 0);
  auto p = provider(fake);
  // The port's two bytes are swapped before it is written as an integer: 62078 is 0xF27E and
  // becomes 0x7EF2, which is 32498, and 1 becomes 0x0100, which is 256.
  for (auto [port, wire] : {std::pair{62078, "32498"}, std::pair{1, "256"}}) {
    auto c = p.connect(static_cast<uint16_t>(port), soon());
    ASSERT_TRUE(c) << text_of(c.error());
    EXPECT_EQ(c->label, "holvanta");
    auto r = fake.requests().back();
    EXPECT_EQ(r.keys, (std::vector<std::string>{"MessageType", "DeviceID", "PortNumber"}));
    EXPECT_EQ(r.values.at("PortNumber").second, wire);
    EXPECT_EQ(r.values.at("DeviceID").second, "9");
    EXPECT_EQ(r.tag, 5u);
    // The same socket now reaches the device's service.
    const std::string ping = "ping";
    // The fake sends these bytes back. Reading exactly four also shows that nothing of the usbmuxd
    // reply was left in the stream.
    ASSERT_TRUE(write_all(*c->socket, testing::to_bytes(ping), soon()));
    std::vector<uint8_t> back(4);
    ASSERT_TRUE(read_exact(*c->socket, back, soon()));
    EXPECT_EQ(std::string(back.begin(), back.end()), ping);
  }
  EXPECT_TRUE(fake.wait_closed_by_client(2));  // two separate connections, both closed
  EXPECT_EQ(p.label(), "holvanta");
  EXPECT_EQ(
      p.describe(),
      "UsbmuxdProvider { addr: TcpSocket(127.0.0.1:" + std::to_string(fake.port()) +
          "), tag: 5, udid: \"00008110-001A2B3C4D5E6F70\", device_id: 9, label: \"holvanta\" }");
}

TEST(Usbmuxd, ConnectResultCodes) {
  FakeUsbmuxd fake;
  struct Case {
    std::string reply;
    const char* text;
  };
  auto number = [](const char* n) {
    return xml_reply(std::string("<key>Number</key><integer>") + n + "</integer>");
  };
  // Codes 1, 2, 3 and 6 have their own errors, and other nonzero integers share one. 4294967296 is
  // 2^32, which would turn into 0, the success code, if it were cut to 32 bits. A Number that is
  // absent or not an integer counts as missing, and the reply cut to 20 characters is not a plist
  // at all.
  const Case cases[] = {
      {number("1"), "bad command"},
      {number("2"), "bad device"},
      {number("3"), "device refused connection"},
      {number("6"), "usb bad version"},
      {number("4"), "unexpected response from device: unknown usbmuxd connect error code"},
      {number("5"), "unexpected response from device: unknown usbmuxd connect error code"},
      {number("7"), "unexpected response from device: unknown usbmuxd connect error code"},
      {number("-1"), "unexpected response from device: unknown usbmuxd connect error code"},
      {number("4294967296"), "unexpected response from device: unknown usbmuxd connect error code"},
      {xml_reply("<key>MessageType</key><string>Result</string>"),
       "unexpected response from device: missing Number field in usbmuxd connect response"},
      {xml_reply("<key>Number</key><string>0</string>"),
       "unexpected response from device: missing Number field in usbmuxd connect response"},
      {"{ Number = 0; }",
       "unexpected response from device: missing Number field in usbmuxd connect response"},
      {xml_reply("").substr(0, 20), "io on plist"},
  };
  auto p = provider(fake);
  // The fake counts closed connections over its whole life, so the expected total grows by one
  // with each case.
  size_t closed = 0;
  for (const auto& c : cases) {
    fake.set_connect_reply(62078, c.reply);
    auto conn = p.connect(62078, soon());
    ASSERT_FALSE(conn) << c.text;
    EXPECT_EQ(text_of(conn.error()), c.text);
    // A failed connect leaves nothing open.
    EXPECT_TRUE(fake.wait_closed_by_client(++closed)) << c.text;
  }
  // The same provider connects once the reply is 0, so earlier failures leave no state behind in
  // it.
  fake.set_connect_number(62078, 0);
  EXPECT_TRUE(p.connect(62078, soon()));
}

// Builds one entry of a DeviceList. Without an address the NetworkAddress key is left out
// entirely, which is a different input from an address that is too short.
PlistDict record(const char* type, std::optional<std::vector<uint8_t>> address,
                 PlistInteger id = PlistInteger::of_unsigned(4)) {
  PlistDict props = {{"ConnectionType", type}, {"SerialNumber", "serial"}};
  if (address) props.push_back({"NetworkAddress", SecureBytes(address->begin(), address->end())});
  return {{"DeviceID", id}, {"Properties", props}};
}

// Pads start with zeros to size, then sets each byte from offset 4 on to its own index, so a
// decoded address shows where it was read. For example, blob({2, 0}, 16) gives 2, 0, 0, 0, 4, 5
// and so on up to 15.
std::vector<uint8_t> blob(std::vector<uint8_t> start, size_t size) {
  start.resize(size, 0);
  for (size_t i = start.size() > 4 ? 4 : start.size(); i < size; ++i)
    start[i] = static_cast<uint8_t>(i);
  return start;
}

// Feeds decoded dictionaries straight to read_device_records. A record can end in three ways: a
// known connection type, an unknown one with a describing text, or being left out of the list
// without failing the call.
TEST(Usbmuxd, NetworkAddressTable) {
  using Kind = UsbmuxdConnectionType::Kind;
  struct Case {
    const char* name;
    PlistDict record;
    std::optional<Kind> kind;  // none: left out
    std::string text;
    std::vector<uint8_t> address;
  };
  // Given the index pattern from blob, these values mean that an IPv4 address is read from offsets
  // 4 to 7 and an IPv6 address from offsets 8 to 23.
  const std::vector<uint8_t> v4 = {4, 5, 6, 7};
  std::vector<uint8_t> v6;
  for (uint8_t i = 8; i < 24; ++i) v6.push_back(i);
  // The family may be in the first byte, as in {2, 0}, or follow a length byte of 16 or 28, as in
  // {16, 2}. Family 2 needs 16 bytes and family 23 needs 28; one byte less drops the record. Other
  // families are kept as unknown and named in hex, so 30 becomes "Network 1E", provided there are
  // at least 8 bytes. A USB record ignores its address.
  const Case cases[] = {
      {"USB with address", record("USB", blob({7}, 16)), Kind::kUsb, "", {}},
      {"family 2", record("Network", blob({2, 0}, 16)), Kind::kNetwork, "", v4},
      {"family 2 short", record("Network", blob({2, 0}, 15)), std::nullopt, "", {}},
      {"length 16 family 2", record("Network", blob({16, 2}, 16)), Kind::kNetwork, "", v4},
      {"family 23", record("Network", blob({23, 0}, 28)), Kind::kNetwork, "", v6},
      {"length 28 family 23", record("Network", blob({28, 23}, 28)), Kind::kNetwork, "", v6},
      {"family 23 short", record("Network", blob({28, 23}, 27)), std::nullopt, "", {}},
      {"length 16 family 30",
       record("Network", blob({16, 30}, 8)),
       Kind::kUnknown,
       "Network 1E",
       {}},
      {"length 28 family 2",
       record("Network", blob({28, 2}, 28)),
       Kind::kUnknown,
       "Network 02",
       {}},
      {"family 7", record("Network", blob({7}, 16)), Kind::kUnknown, "Network 07", {}},
      {"family 5 short", record("Network", blob({5}, 8)), Kind::kUnknown, "Network 05", {}},
      {"under 8 bytes", record("Network", blob({2, 0}, 7)), std::nullopt, "", {}},
      {"no address", record("Network", std::nullopt), std::nullopt, "", {}},
      {"other type", record("Bluetooth", std::nullopt), Kind::kUnknown, "Bluetooth", {}},
  };
  for (const auto& c : cases) {
    // The plain USB record behind each case shows that a dropped record does not end the list: one
    // device is left instead of two.
    PlistDict reply = {{"DeviceList", PlistArray{c.record, record("USB", std::nullopt)}}};
    auto devices = read_device_records(reply);
    ASSERT_TRUE(devices) << c.name;
    ASSERT_EQ(devices->size(), c.kind ? 2u : 1u) << c.name;
    if (!c.kind) continue;
    const auto& t = devices->front().connection_type;
    EXPECT_EQ(t.kind, *c.kind) << c.name;
    EXPECT_EQ(t.text, c.text) << c.name;
    // Just the cases with an expected address look at the address fields, and they compare as many
    // bytes as that address has, 4 or 16.
    if (!c.address.empty()) {
      EXPECT_EQ(t.ipv6, c.address.size() == 16) << c.name;
      EXPECT_TRUE(std::equal(c.address.begin(), c.address.end(), t.address.begin())) << c.name;
    }
    EXPECT_EQ(devices->front().device_id, 4u);
    EXPECT_EQ(devices->front().udid, "serial");
  }
}

TEST(Usbmuxd, ListDevicesReplies) {
  FakeUsbmuxd fake;
  // 4294967295 is the largest id that fits in 32 bits and must be accepted.
  const std::string usb =
      "<dict><key>DeviceID</key><integer>4294967295</integer><key>Properties</key><dict>"
      "<key>ConnectionType</key><string>USB</string><key>SerialNumber</key><string>a</string>"
      "</dict></dict>";
  const std::string network_without_address =
      "<dict><key>DeviceID</key><integer>2</integer><key>Properties</key><dict>"
      "<key>ConnectionType</key><string>Network</string><key>SerialNumber</key><string>b</string>"
      "</dict></dict>";
  struct Case {
    std::string body;
    size_t count;  // SIZE_MAX: the call fails with "io on plist"
  };
  // A network device without an address is skipped, so three records give two devices. A malformed
  // record, such as one with id 4294967296 or without a serial number, fails the whole call even
  // when a good record follows it. A missing DeviceList, one of the wrong type, or a top level
  // that is not a dictionary fails as well.
  const Case cases[] = {
      {xml_reply("<key>DeviceList</key><array>" + usb + network_without_address + usb + "</array>"),
       2},
      {xml_reply("<key>DeviceList</key><array/>"), 0},
      {xml_reply(
           "<key>MessageType</key><string>Result</string><key>Number</key><integer>1</integer>"),
       SIZE_MAX},
      {xml_reply("<key>DeviceList</key><dict/>"), SIZE_MAX},
      {xml_reply(
           "<key>DeviceList</key><array><dict><key>DeviceID</key><integer>4294967296</integer>"
           "<key>Properties</key><dict><key>ConnectionType</key><string>USB</string>"
           "<key>SerialNumber</key><string>c</string></dict></dict>" +
           usb + "</array>"),
       SIZE_MAX},
      {xml_reply("<key>DeviceList</key><array><dict><key>DeviceID</key><integer>1</integer>"
                 "<key>Properties</key><dict><key>ConnectionType</key><string>USB</string>"
                 "</dict></dict></array>"),
       SIZE_MAX},
      {"<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>", SIZE_MAX},
  };
  for (const auto& c : cases) {
    fake.set_list_reply(c.body);
    // A new connection for each case keeps one failure from affecting the next.
    auto conn = open(fake);
    auto devices = list_devices(conn, soon());
    if (c.count == SIZE_MAX) {
      ASSERT_FALSE(devices) << c.body;
      EXPECT_EQ(text_of(devices.error()), "io on plist");
    } else {
      ASSERT_TRUE(devices) << c.body;
      EXPECT_EQ(devices->size(), c.count);
    }
  }
  // A binary reply, bytes from an independent writer; and several requests on one connection.
  auto fixture = testing::hex_fixture("list_devices.bplist.hex");
  fake.set_list_reply(std::string(fixture.begin(), fixture.end()));
  auto conn = open(fake);
  // The second round works only if the first reply was consumed to its exact length; leftover
  // bytes would be read as the next header.
  for (int i = 0; i < 2; ++i) {
    auto devices = list_devices(conn, soon());
    ASSERT_TRUE(devices) << text_of(devices.error());
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ(devices->front().udid, "00008110-001A2B3C4D5E6F70");
    EXPECT_EQ(devices->front().device_id, 7u);
    EXPECT_EQ(devices->front().connection_type.kind, UsbmuxdConnectionType::Kind::kUsb);
  }
}

TEST(Usbmuxd, ReadPairRecord) {
  FakeUsbmuxd fake;
  const std::string udid = "00008110-001A2B3C4D5E6F70";
  auto xml = testing::record_xml(testing::standard_record());
  fake.set_pair_record(udid, xml);
  {
    // The block closes this connection at its end, so it counts as the first of the two closings
    // awaited below. The second belongs to load_pairing_file, which opens and closes its own.
    auto c = open(fake);
    auto file = read_pair_record(c, udid, soon());
    ASSERT_TRUE(file) << text_of(file.error());
    EXPECT_EQ(file->host_id, "5D1E2F30-1111-4111-8111-000000000001");
    EXPECT_EQ(fake.requests().back().keys,
              (std::vector<std::string>{"MessageType", "PairRecordID"}));
    EXPECT_EQ(fake.requests().back().values.at("PairRecordID").second, udid);
  }
  auto loaded = provider(fake).load_pairing_file(soon());
  ASSERT_TRUE(loaded) << text_of(loaded.error());
  EXPECT_EQ(loaded->system_buid, "30A1B2C3-0000-4000-8000-00000000BEEF");
  EXPECT_TRUE(fake.wait_closed_by_client(2));

  const char* missing =
      "unexpected response from device: missing PairRecordData in pair record response";
  // The three failing reads share this connection: each reply is well framed, so a bad payload
  // does not put the stream out of step.
  auto c = open(fake);
  auto none = read_pair_record(c, "unknown", soon());
  ASSERT_FALSE(none);
  EXPECT_EQ(text_of(none.error()), missing);
  // The record must be plist data; a string under the right key is treated like a missing one.
  fake.set_pair_reply(xml_reply("<key>PairRecordData</key><string>abc</string>"));
  auto as_string = read_pair_record(c, udid, soon());
  ASSERT_FALSE(as_string);
  EXPECT_EQ(text_of(as_string.error()), missing);
  // Here the field has the right type and decodes to three bytes, but they are no pair record, so
  // the error comes from the next stage.
  fake.set_pair_reply(xml_reply("<key>PairRecordData</key><data>AAEC</data>"));
  auto garbage = read_pair_record(c, udid, soon());
  ASSERT_FALSE(garbage);
  EXPECT_EQ(text_of(garbage.error()),
            "unexpected response from device: failed to parse raw pairing file from bytes");
}

TEST(Usbmuxd, BrokenStreamsAreSocketErrors) {
  // Which field matters depends on the fault: bytes says how much of the reply is sent before the
  // cut, length replaces the header's length field. The other stays 0.
  struct Case {
    const char* name;
    Fault fault;
    size_t bytes;
    uint32_t length;
  };
  // Ten bytes end inside the 16-byte header, while thirty end 14 bytes into the body. A length
  // below 16 cannot even cover the header: 15 - 16 in unsigned 32-bit arithmetic would wrap to
  // 4294967295 as the body size. Lengths above 16 MiB are refused as well. These cases count as
  // socket errors, not plist errors, because the framing itself is broken.
  const Case cases[] = {
      {"closed after 10 header bytes", Fault::kCloseAfterBytes, 10, 0},
      {"closed inside the body", Fault::kCloseAfterBytes, 30, 0},
      {"reset", Fault::kReset, 0, 0},
      {"length below 16", Fault::kLengthField, 0, 15},
      {"length 0", Fault::kLengthField, 0, 0},
      {"length above 16 MiB", Fault::kLengthField, 0, 16 * 1024 * 1024 + 1},
      {"length 4 GiB", Fault::kLengthField, 0, UINT32_MAX},
  };
  for (const auto& c : cases) {
    FakeUsbmuxd fake;
    fake.set_fault(c.fault, c.bytes, c.length);
    auto conn = open(fake);
    auto devices = list_devices(conn, soon());
    ASSERT_FALSE(devices) << c.name;
    EXPECT_EQ(devices.error().kind, DeviceLinkErrorKind::kSocketIo) << c.name;
    EXPECT_EQ(text_of(devices.error()), "device socket io failed") << c.name;
  }
}

TEST(Usbmuxd, DeadlineMidReadClosesTheSocket) {
  // Stalls once before any reply byte and once inside the header.
  for (size_t bytes : {0, 10}) {
    FakeUsbmuxd fake;
    fake.set_fault(Fault::kStallAfterBytes, bytes);
    auto conn = open(fake);
    // The fake never completes its reply, so this short deadline is what ends the call.
    auto devices = list_devices(conn, deadline_in(300ms));
    ASSERT_FALSE(devices);
    EXPECT_EQ(text_of(devices.error()), "device socket io failed");
    // The connection object is still held, yet its socket is already closed.
    EXPECT_TRUE(fake.wait_closed_by_client(1)) << bytes;
    // The connection must stay unusable after a timeout, since a late reply could otherwise be
    // taken for the answer to the next request.
    EXPECT_FALSE(list_devices(conn, soon()));
  }
}

TEST(Usbmuxd, NothingListening) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port lets the system pick a free one, which getsockname then reads back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);  // the port is free again and nothing listens on it
  auto addr = *UsbmuxdAddr::tcp("127.0.0.1", ntohs(a.sin_port));
  UsbmuxdProvider p(addr, 0, "udid", 1, "label");
  // Connecting and loading the pairing file each open their own connection, so both have to report
  // the refusal.
  auto c = p.connect(62078, soon());
  ASSERT_FALSE(c);
  EXPECT_EQ(text_of(c.error()), "device socket io failed");
  auto f = p.load_pairing_file(soon());
  ASSERT_FALSE(f);
  EXPECT_EQ(text_of(f.error()), "device socket io failed");
  auto unix_path = connect_usbmuxd_at(UsbmuxdAddr::unix_socket("/nonexistent/usbmuxd"), 0, soon());
  ASSERT_FALSE(unix_path);
  EXPECT_EQ(unix_path.error().kind, DeviceLinkErrorKind::kSocketIo);
  EXPECT_EQ(UsbmuxdAddr::unix_socket("/var/run/usbmuxd").debug_text(),
            "UnixSocket(/var/run/usbmuxd)");
}

TEST(DeviceSocket, AddressTexts) {
  // A null second text means the address must be refused. IPv6 needs brackets, as "::1:27015" does
  // not show where the port begins. 65536 is one above the largest port, host names are not
  // accepted, and an empty port or path is an error.
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:27015", "TcpSocket(127.0.0.1:27015)"},
      {"[::1]:1", "TcpSocket([::1]:1)"},
      {"unix:/var/run/usbmuxd", "UnixSocket(/var/run/usbmuxd)"},
      {"::1:27015", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:", nullptr},
      {"localhost:27015", nullptr},
      {"unix:", nullptr},
      {"27015", nullptr},
  };
  for (auto [text, debug] : cases) {
    auto addr = UsbmuxdAddr::parse(text);
    ASSERT_EQ(addr.has_value(), debug != nullptr) << text;
    if (addr) {
      EXPECT_EQ(addr->debug_text(), debug);
    }
  }
}

// The wrapper must pass each call on to the socket it owns and not answer with defaults of its
// own.
TEST(DeviceSocket, WrappedSocketAnswersAsTheSocketInside) {
  FakeUsbmuxd fake;
  auto inner = connect_socket(addr_of(fake), soon());
  ASSERT_TRUE(inner);
  // Taken before the move below, after which inner no longer owns a socket to ask.
  std::string description = (*inner)->describe();
  EXPECT_TRUE(description.starts_with("TcpStream { addr: 127.0.0.1:")) << description;
  WrappedSocket wrapped(std::move(*inner));
  EXPECT_TRUE(wrapped.supports_vectored());
  EXPECT_EQ(wrapped.describe(), description);
  EXPECT_TRUE(wrapped.flush(soon()));
  EXPECT_TRUE(wrapped.shutdown());
  // The wrapper is still in scope here, so the closing that the fake sees comes from shutdown and
  // not from a destructor.
  EXPECT_TRUE(fake.wait_closed_by_client(1));
}

TEST(Usbmuxd, PacketBuilder) {
  // The four bytes of the tag all differ, so a wrong byte order cannot go unnoticed: 0x01020304
  // must appear as 4, 3, 2, 1.
  auto packet =
      build_usbmuxd_packet({{"MessageType", "ReadPairRecord"}, {"PairRecordID", "x"}}, 0x01020304);
  ASSERT_TRUE(packet);
  auto bytes = usbmuxd_packet_bytes(*packet);
  ASSERT_EQ(bytes.size(), packet->body.size() + 16);
  uint32_t length = static_cast<uint32_t>(bytes.size());
  // The header is four little-endian 32-bit words: length, version 1, message 8 and tag. The upper
  // two length bytes are expected to be zero because this small packet stays below 64 KiB.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 16),
            (std::vector<uint8_t>{static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                                  0, 0, 1, 0, 0, 0, 8, 0, 0, 0, 4, 3, 2, 1}));
  EXPECT_EQ(usbmuxd_port_number(62078), 32498);
  EXPECT_EQ(usbmuxd_port_number(1), 256);
}

}  // namespace
}  // namespace hv::device_link
