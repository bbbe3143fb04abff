// The whole way from the device list to the phone's files, against the fake in one go.
#include <openssl/ssl.h>

#include "device_fixture.h"
#include "device_link/tls_session.h"

namespace hv::device_link {
namespace {

using testing::error_text;
using testing::kUdid;
using testing::xml_reply;

class Chain : public testing::DeviceFixture {};

// Carries the result of one step into the next: the listed udid and id make the provider, the
// provider reaches lockdown, lockdown names the service port, and a second connection to that port
// gets TLS and then becomes the AFC client's. Fallible steps are asserted before their results are
// dereferenced.
TEST_F(Chain, ListPairLockdownSessionServiceAndFiles) {
  fake_.set_list_reply(xml_reply(
      "<key>DeviceList</key><array><dict><key>DeviceID</key><integer>9</integer>"
      "<key>MessageType</key><string>Attached</string><key>Properties</key><dict>"
      "<key>ConnectionType</key><string>USB</string><key>DeviceID</key><integer>9</integer>"
      "<key>SerialNumber</key><string>" +
      std::string(kUdid) + "</string></dict></dict></array>"));
  lockdown_.set_value("DeviceName", "<string>Ann's iPhone</string>");
  // The reply asks for TLS on the service port, so the fake AFC service is switched to TLS as
  // well; otherwise the two ends would disagree.
  lockdown_.set_service_reply(
      xml_reply("<key>Port</key><integer>50000</integer><key>EnableServiceSSL</key><true/>"));
  afc_.set_tls(true);
  afc_.set_folder("/DCIM", {".", "..", "100APPLE"});
  auto addr = *UsbmuxdAddr::tcp("127.0.0.1", fake_.port());

  auto mux = connect_usbmuxd_at(addr, 0, soon());
  ASSERT_TRUE(mux) << error_text(mux);
  auto devices = list_devices(*mux, soon());
  ASSERT_TRUE(devices) << error_text(devices);
  ASSERT_EQ(devices->size(), 1u);
  const UsbmuxdDevice& device = devices->front();
  // A new connection for the second request, in the way the provider opens one for each of its own
  // calls.
  auto record_mux = connect_usbmuxd_at(addr, 0, soon());
  ASSERT_TRUE(record_mux);
  ASSERT_TRUE(read_pair_record(*record_mux, device.udid, soon()));

  UsbmuxdProvider provider(addr, 0, device.udid, device.device_id, "holvanta");
  auto client = connect_lockdown(provider, soon());
  ASSERT_TRUE(client) << error_text(client);
  auto name = get_value(*client, "DeviceName", std::nullopt, soon());
  ASSERT_TRUE(name) << error_text(name);
  auto pair = provider.load_pairing_file(soon());
  ASSERT_TRUE(pair) << error_text(pair);
  auto session = start_session(*client, *pair, soon());
  ASSERT_TRUE(session) << error_text(session);
  auto service = start_service(*client, "com.apple.afc", soon());
  ASSERT_TRUE(service) << error_text(service);
  ASSERT_TRUE(service->tls);
  auto connection = provider.connect(service->port, soon());
  ASSERT_TRUE(connection) << error_text(connection);
  auto service_pair = provider.load_pairing_file(soon());
  ASSERT_TRUE(service_pair);
  auto tls = start_tls(*connection, *service_pair, soon());
  ASSERT_TRUE(tls) << error_text(tls);
  *client = LockdownClient{};  // the lockdown connection is closed once the service is open

  // start_tls works on the connection in place, so the AFC client takes it over already encrypted
  // and starts its packet count at 0.
  AfcClient afc{std::move(*connection), 0};
  auto names = afc_read_dir(afc, "/DCIM", soon());
  ASSERT_TRUE(names) << error_text(names);
  EXPECT_EQ(*names, (std::vector<std::string>{".", "..", "100APPLE"}));
  auto info = afc_device_info(afc, soon());
  ASSERT_TRUE(info) << error_text(info);
  EXPECT_EQ(info->model, "iPhone15,2");

  auto requests = lockdown_.requests();
  // One request each for get_value, start_session and start_service; connect_lockdown adds none of
  // its own.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].values.at("Request").second, "StartService");
  // One handshake per service: start_session secures the lockdown connection and start_tls the AFC
  // one.
  for (const auto& seen : {lockdown_.tls_seen(), afc_.tls_seen()}) {
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].done);
    EXPECT_EQ(seen[0].server_name, "Device");
    EXPECT_EQ(seen[0].version, TLS1_3_VERSION);
  }
  std::vector<std::string> muxd;
  for (const auto& r : fake_.requests()) muxd.push_back(r.message_type());
  // In order these come from list_devices, read_pair_record, connect_lockdown, the first
  // load_pairing_file, provider.connect and the second load_pairing_file. Caching the pair record
  // in the provider would shorten this list.
  EXPECT_EQ(muxd, (std::vector<std::string>{"ListDevices", "ReadPairRecord", "Connect",
                                            "ReadPairRecord", "Connect", "ReadPairRecord"}));
}

// A single open_afc_service call takes the provider to a client that is ready for file requests,
// TLS included.
TEST_F(Chain, OpenFileServiceInOneStep) {
  lockdown_.set_service_reply(
      xml_reply("<key>Port</key><integer>50000</integer><key>EnableServiceSSL</key><true/>"));
  afc_.set_tls(true);
  afc_.set_file("/DCIM/100APPLE/IMG_0001.JPG", "jpeg");
  auto client = open_afc_service(provider(), soon());
  ASSERT_TRUE(client) << error_text(client);
  auto handle = afc_open_for_reading(*client, "/DCIM/100APPLE/IMG_0001.JPG", soon());
  ASSERT_TRUE(handle) << error_text(handle);
  // Asking for 100 bytes of a four-byte file gives the four there are, not an error.
  auto bytes = afc_read(*client, *handle, 100, soon());
  ASSERT_TRUE(bytes) << error_text(bytes);
  EXPECT_EQ(as_text(*bytes), "jpeg");
  EXPECT_EQ(afc_.tls_seen().size(), 1u);

  // A phone that does not trust this PC: the service holds no pair record for it.
  UsbmuxdProvider stranger(*UsbmuxdAddr::tcp("127.0.0.1", fake_.port()), 0, "0000-OTHER", 9,
                           "holvanta");
  // The error of read_pair_record reaches the caller unchanged, so its text tells a missing
  // pairing apart from a failed connection.
  auto refused = open_afc_service(stranger, soon());
  EXPECT_EQ(error_text(refused),
            "unexpected response from device: missing PairRecordData in pair record response");
}

}  // namespace
}  // namespace hv::device_link
