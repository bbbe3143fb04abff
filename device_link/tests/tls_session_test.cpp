/*
 * Runs start_session and start_tls against the fixture's fake lockdown service. The tests set the
 * fake's TLS options or the pair record first, then open a fresh client and compare the resulting
 * error text. They cover both protocol versions, which device certificates are accepted, a peer
 * that closes midway and the choice of host key. A failed handshake leaves the client without a
 * connection, whereas unusable key material is reported before the socket is touched.
 */
#include "device_link/tls_session.h"

#include <openssl/ssl.h>

#include "device_fixture.h"
#include "test_pki.h"

namespace hv::device_link {
namespace {

using testing::error_text;
using testing::make_test_cert;
using testing::test_pki;

class TlsSession : public testing::DeviceFixture {};

TEST_F(TlsSession, HandshakeAtEachVersionThenRequestsInsideTls) {
  lockdown_.set_value("DeviceName", "<string>Ann's iPhone</string>");
  // The cap is set on the fake's side, newest version first, so seen[0] and seen[1] below follow
  // this order.
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    lockdown_.tls().max_version = version;
    auto client = lockdown();
    auto started = start_session(client, pair(), soon());
    ASSERT_TRUE(started) << error_text(started);
    // Sent on the same client after the handshake, so the answer has to come back through the TLS
    // session.
    auto name = get_value(client, "DeviceName", std::nullopt, soon());
    ASSERT_TRUE(name) << error_text(name);
    EXPECT_EQ(*name->get<std::string>(), "Ann's iPhone");
  }
  auto seen = lockdown_.tls_seen();
  // Stops the test on a mismatch, because the loop below indexes both entries.
  ASSERT_EQ(seen.size(), 2u);
  // The nine signature schemes, in their order, as TLS code points.
  const std::vector<int> schemes = {0x0503, 0x0403, 0x0807, 0x0806, 0x0805,
                                    0x0804, 0x0601, 0x0501, 0x0401};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(seen[i].done);
    EXPECT_EQ(seen[i].server_name, "Device");
    EXPECT_TRUE(seen[i].client_certificate);
    EXPECT_EQ(seen[i].signature_schemes, schemes);
  }
  EXPECT_EQ(seen[0].version, TLS1_3_VERSION);
  EXPECT_EQ(seen[1].version, TLS1_2_VERSION);
}

TEST_F(TlsSession, OnlyThePairedPhoneIsAccepted) {
  const auto& pki = test_pki();
  // Pairing certificates carry no reliable name or dates: neither is checked.
  auto expired_elsewhere = make_test_cert("elsewhere.example", &pki.root, -7200, -3600);
  auto self_signed = make_test_cert("Device", nullptr, 0, 3600);
  // Carries the same name as the real root but another key, so the issuer name on foreign_issued
  // matches and just its signature gives it away.
  auto foreign_root = make_test_cert("Root", nullptr, 0, 3600);
  auto foreign_issued = make_test_cert("Device", &foreign_root, 0, 3600);
  struct Case {
    const char* what;
    const testing::TestCert* cert;
    bool accepted;
  };
  const Case cases[] = {
      {"paired device certificate", &pki.device, true},
      {"expired, other name, issued by the pair's root", &expired_elsewhere, true},
      {"self-signed", &self_signed, false},
      {"issued by another root", &foreign_issued, false}};
  lockdown_.set_value("DeviceName", "<string>phone</string>");
  for (const auto& c : cases) {
    // Certificate and key change together, since a server can only present a certificate whose
    // private key it holds.
    lockdown_.tls().cert_pem = c.cert->cert_pem;
    lockdown_.tls().key_pem = c.cert->key_pem;
    auto client = lockdown();
    auto started = start_session(client, pair(), soon());
    // A refused certificate surfaces as a socket error, and the following request shows that the
    // client no longer has a connection.
    EXPECT_EQ(error_text(started), c.accepted ? "(no error)" : "device socket io failed") << c.what;
    EXPECT_EQ(error_text(get_value(client, "DeviceName", std::nullopt, soon())),
              c.accepted ? "(no error)" : "no established connection")
        << c.what;
  }
}

TEST_F(TlsSession, PeerClosingMidHandshake) {
  lockdown_.tls().close_mid_handshake = true;
  auto client = lockdown();
  EXPECT_EQ(error_text(start_session(client, pair(), soon())), "device socket io failed");
  EXPECT_EQ(error_text(get_value(client, "DeviceName", std::nullopt, soon())),
            "no established connection");
}

TEST_F(TlsSession, HostKeyIsTheFirstPrivateKeySection) {
  const auto& pki = test_pki();
  using testing::RecordEntry;
  // The value holds a public key section followed by the private one, so the loader has to pass
  // over the first section to find the key.
  auto public_first = testing::with(
      testing::standard_record(),
      {"HostPrivateKey", RecordEntry::kData, pki.host.public_key_pem + pki.host.key_pem});
  auto client = lockdown();
  auto started = start_session(client, pair(public_first), soon());
  EXPECT_TRUE(started) << error_text(started);

  // Without a key the connection is left as it was.
  auto no_key = testing::with(testing::standard_record(),
                              {"HostPrivateKey", RecordEntry::kData, pki.host.cert_pem});
  // Both failing calls below share this client, which works because neither of them takes its
  // socket away.
  auto plain = lockdown();
  EXPECT_EQ(error_text(start_tls(plain.connection, pair(no_key), soon())), "PEM parse failed");
  EXPECT_NE(plain.connection.socket, nullptr);
  // A key that does not belong to the host certificate is refused before the handshake.
  auto wrong_key = testing::with(testing::standard_record(),
                                 {"HostPrivateKey", RecordEntry::kData, pki.device.key_pem});
  // This key parses, unlike the certificate-only text above, so the error comes from matching it
  // with the host certificate instead of from PEM parsing.
  EXPECT_EQ(error_text(start_tls(plain.connection, pair(wrong_key), soon())), "TLS error");
  EXPECT_NE(plain.connection.socket, nullptr);
}

}  // namespace
}  // namespace hv::device_link
