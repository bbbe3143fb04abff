/*
 * Drives get_value, start_service, start_session and the length-prefixed plist framing under them,
 * and compares exact error texts and the keys put on the wire. The fixture tests script the
 * lockdown_ peer first, then open a client with lockdown() and make their calls. Where the request
 * itself matters they read the peer's log last, so an entry's index follows from the order of the
 * calls. The framing test does without the fixture and writes raw bytes into one end of a socket
 * pair.
 */
#include "device_link/lockdown.h"

#include <sys/socket.h>
#include <unistd.h>

#include "bplist_writer.h"
#include "device_fixture.h"

namespace hv::device_link {
namespace {

using namespace std::chrono_literals;
using testing::error_text;
using testing::xml_reply;

class Lockdown : public testing::DeviceFixture {};

// Three calls on one client give three log entries in call order, which is why the entries can be
// checked by index below. The call without a key is checked only for success; what matters there
// is the request it sends.
TEST_F(Lockdown, GetValueSendsKeysInOrderAndReturnsAnyValue) {
  lockdown_.set_value("ProductType", "<integer>7</integer>");
  lockdown_.set_value("", "<string>everything</string>");
  lockdown_.set_value("DeviceName", "<string>Ann's iPhone</string>");
  auto client = lockdown();
  auto number = get_value(client, "ProductType", std::nullopt, soon());
  ASSERT_TRUE(number) << error_text(number);
  EXPECT_EQ(number->get<PlistInteger>()->as_signed(), 7);
  EXPECT_TRUE(get_value(client, std::nullopt, std::nullopt, soon()));
  auto name = get_value(client, "DeviceName", "com.example.domain", soon());
  ASSERT_TRUE(name) << error_text(name);
  EXPECT_EQ(*name->get<std::string>(), "Ann's iPhone");

  // The size is asserted before any indexing, since a missing request would otherwise read past
  // the end of the vector.
  auto log = lockdown_.requests();
  ASSERT_EQ(log.size(), 3u);
  using Keys = std::vector<std::string>;
  // An absent key or domain must leave its entry out of the request altogether, not send an empty
  // one. Domain comes after Key, and Label and Request come first in all three.
  EXPECT_EQ(log[0].keys, (Keys{"Label", "Request", "Key"}));
  EXPECT_EQ(log[1].keys, (Keys{"Label", "Request"}));
  EXPECT_EQ(log[2].keys, (Keys{"Label", "Request", "Key", "Domain"}));
  EXPECT_EQ(log[0].values.at("Label").second, "holvanta");
  EXPECT_EQ(log[0].values.at("Request").second, "GetValue");
  EXPECT_EQ(log[2].values.at("Domain").second, "com.example.domain");
}

// The same GetProhibited error as one of the XML cases, as a binary property list. The strings are
// added before the dictionary because the dictionary refers to them by the indices the writer
// returns. The result is built from an iterator range, so zero bytes in the binary form are kept.
std::string binary_error_reply() {
  testing::BplistWriter w;
  int dict = w.add_dict({{w.add_string("Error"), w.add_string("GetProhibited")}});
  auto bytes = w.finish(dict);
  return std::string(bytes.begin(), bytes.end());
}

// Sends each error reply through get_value and checks the text it turns into. An Error entry wins
// over a Value in the same reply, and the "missing Value" text appears only when neither is there.
TEST_F(Lockdown, ErrorRepliesMapToTheirErrors) {
  struct Case {
    std::string reply_inside;
    std::string text;
  };
  // Short error names match whole and by case: `DeviceLocked!` and `devicelocked` both end as
  // unknown errors. The user-cancel, developer-mode and image-map messages are instead found
  // inside longer text. A DetailedError that is not a string is ignored, leaving plain "internal
  // error". For an integer Error, a string ErrorString supplies the text, so -17 with "Odd" shows
  // `Odd`; without one the number itself is shown.
  const std::vector<Case> cases = {
      {"<key>Error</key><string>InvalidHostID</string>", "device does not have pairing file"},
      {"<key>Error</key><string>GetProhibited</string><key>Value</key><string>x</string>",
       "this request was prohibited"},
      {"<key>Error</key><string>SessionInactive</string>", "no SSL session is active"},
      {"<key>Error</key><string>DeviceLocked</string>", "device locked"},
      {"<key>Error</key><string>MalformedCommand</string>", "malformed command"},
      {"<key>Error</key><string>UnsupportedWatchKey</string>", "unsupported watch key"},
      {"<key>Error</key><string>x NSDebugDescription=Canceled by user. y</string>",
       "canceled by user"},
      {"<key>Error</key><string>oh: Developer mode is not enabled. (42)</string>",
       "Developer mode is not enabled"},
      {"<key>Error</key><string>InternalError</string><key>DetailedError</key><string>"
       "There is no matching entry in the device map for x</string>",
       "image not mounted"},
      {"<key>Error</key><string>InternalError</string>", "internal error"},
      {"<key>Error</key><string>InternalError</string><key>DetailedError</key><integer>1"
       "</integer>",
       "internal error"},
      {"<key>Error</key><string>DeviceLocked!</string>",
       "unknown error `DeviceLocked!` returned from device"},
      {"<key>Error</key><string>devicelocked</string>",
       "unknown error `devicelocked` returned from device"},
      {"<key>Error</key><string>PasswordProtected</string><key>ErrorDescription</key>"
       "<string>Unlock first</string>",
       "unknown error `PasswordProtected (Unlock first)` returned from device"},
      {"<key>Error</key><string>PasswordProtected</string>",
       "unknown error `PasswordProtected` returned from device"},
      {"<key>Error</key><integer>-17</integer><key>ErrorString</key><string>Odd</string>",
       "unknown error `Odd` returned from device"},
      {"<key>Error</key><integer>-17</integer>", "unknown error `-17` returned from device"},
      {"<key>Error</key><integer>5</integer><key>ErrorString</key><integer>6</integer>",
       "unknown error `5` returned from device"},
      {"<key>Error</key><true/>",
       "unexpected response from device: error value is not a string or integer"},
      {"<key>Nothing</key><string>here</string>",
       "unexpected response from device: missing Value in GetValue response"},
  };
  // Each case has its own key, K0, K1 and so on, so all the replies can be scripted before the one
  // client opens and the peer picks the reply by the key asked for.
  for (size_t i = 0; i < cases.size(); ++i) {
    lockdown_.set_reply("K" + std::to_string(i), xml_reply(cases[i].reply_inside));
  }
  lockdown_.set_reply("Binary", binary_error_reply());
  auto client = lockdown();
  // A failed request leaves the client usable for the next one.
  for (size_t i = 0; i < cases.size(); ++i) {
    auto r = get_value(client, "K" + std::to_string(i), std::nullopt, soon());
    EXPECT_EQ(error_text(r), cases[i].text) << cases[i].reply_inside;
  }
  EXPECT_EQ(error_text(get_value(client, "Binary", std::nullopt, soon())),
            "this request was prohibited");
}

// Folds the port and the TLS flag, or the error text, into one string per case, so that successes
// and failures share a table.
TEST_F(Lockdown, StartServiceReplies) {
  struct Case {
    std::string reply_inside;
    std::string outcome;
  };
  // The port keeps only its low 16 bits: 65537 is 65536 + 1 and comes out as 1. EnableServiceSSL
  // counts only as a boolean, so the integer 1 leaves the service plain. A negative port and a
  // port of the wrong type have different errors, and Error wins over a Port beside it.
  const std::vector<Case> cases = {
      {"<key>Port</key><integer>62078</integer>", "62078 plain"},
      {"<key>Port</key><integer>50000</integer><key>EnableServiceSSL</key><true/>", "50000 tls"},
      {"<key>Port</key><integer>65537</integer><key>EnableServiceSSL</key><integer>1</integer>",
       "1 plain"},
      {"<key>Port</key><integer>-1</integer>",
       "unexpected response from device: Port is not an unsigned integer in StartService "
       "response"},
      {"<key>Port</key><string>62078</string>",
       "unexpected response from device: missing Port in StartService response"},
      {"<key>Error</key><string>InvalidService</string><key>Port</key><integer>1</integer>",
       "unknown error `InvalidService` returned from device"},
  };
  // A new client per case keeps one reply from affecting the next request.
  for (const auto& c : cases) {
    lockdown_.set_service_reply(xml_reply(c.reply_inside));
    auto client = lockdown();
    auto r = start_service(client, "com.apple.afc", soon());
    std::string outcome =
        r ? std::to_string(r->port) + (r->tls ? " tls" : " plain") : error_text(r);
    EXPECT_EQ(outcome, c.outcome) << c.reply_inside;
  }
  // The first case's request stands for all of them, since the calls differ only in the reply.
  // Unlike GetValue, this request carries no Label.
  auto log = lockdown_.requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].keys, (std::vector<std::string>{"Request", "Service"}));
  EXPECT_EQ(log[0].values.at("Service").second, "com.apple.afc");
}

// Each reply here must stop the session from starting. Only a boolean counts for EnableSessionSSL:
// the integer 1 is reported as missing, while a real false has an error of its own. An Error entry
// wins even beside a true flag.
TEST_F(Lockdown, StartSessionRefusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<key>EnableSessionSSL</key><integer>1</integer>",
       "unexpected response from device: missing EnableSessionSSL in StartSession response"},
      {"", "unexpected response from device: missing EnableSessionSSL in StartSession response"},
      {"<key>EnableSessionSSL</key><false/>",
       "unexpected response from device: EnableSessionSSL is false in StartSession response"},
      {"<key>Error</key><string>InvalidHostID</string><key>EnableSessionSSL</key><true/>",
       "device does not have pairing file"},
  };
  for (const auto& [inside, text] : cases) {
    lockdown_.set_session_reply(xml_reply(inside));
    auto client = lockdown();
    EXPECT_EQ(error_text(start_session(client, pair(), soon())), text) << inside;
  }
  auto log = lockdown_.requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].keys, (std::vector<std::string>{"Label", "Request", "HostID", "SystemBUID"}));
  EXPECT_EQ(log[0].values.at("HostID").second, "5D1E2F30-1111-4111-8111-000000000001");
  EXPECT_EQ(log[0].values.at("SystemBUID").second, "30A1B2C3-0000-4000-8000-00000000BEEF");

  // A connection built on a null socket stands for a client that has already been closed. Both the
  // session call and the bare send must report that instead of using the null pointer.
  LockdownClient closed{new_device_connection(nullptr, "holvanta")};
  EXPECT_EQ(error_text(start_session(closed, pair(), soon())), "no established connection");
  EXPECT_EQ(error_text(send_plist(closed.connection, {}, soon())), "no established connection");
}

// A reply arriving after its request was given up would be taken as the answer to the next one.
// The client therefore drops its socket on the timeout, and the later DeviceName request fails
// although the peer has a value for it.
TEST_F(Lockdown, AbandonedRequestClosesTheConnection) {
  lockdown_.set_late("Slow");
  lockdown_.set_value("DeviceName", "<string>phone</string>");
  auto client = lockdown();
  // A short limit only to make the request fail.
  auto slow = get_value(client, "Slow", std::nullopt, deadline_in(50ms));
  EXPECT_EQ(error_text(slow), "device socket io failed");
  EXPECT_EQ(client.connection.socket, nullptr);
  EXPECT_EQ(error_text(get_value(client, "DeviceName", std::nullopt, soon())),
            "no established connection");
}

// The length prefix is four bytes, big-endian, so the first header announces 0x01000001 = 16777217
// bytes. No body follows it. The StreamSocket is given fds[0]; the test keeps fds[1] as the
// device's side and closes only that one itself.
TEST(LockdownFraming, LengthAboveTheCapIsRefusedBeforeReading) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  auto connection =
      new_device_connection(std::make_unique<StreamSocket>(fds[0], "pair"), "holvanta");
  const uint8_t too_long[4] = {0x01, 0x00, 0x00, 0x01};  // 16 MiB + 1
  ASSERT_EQ(::send(fds[1], too_long, 4, 0), 4);
  EXPECT_EQ(error_text(read_plist(connection, deadline_in(20s))), "device socket io failed");
  // A body cut short is the socket error as well, with no partial result.
  const uint8_t short_body[6] = {0x00, 0x00, 0x00, 0x09, '<', '?'};
  // The header announces nine bytes and only two follow. Shutting down the write side makes the
  // reader see the end of the stream, so it need not wait out its 20 s limit for the other seven.
  ASSERT_EQ(::send(fds[1], short_body, 6, 0), 6);
  ::shutdown(fds[1], SHUT_WR);
  EXPECT_EQ(error_text(read_plist(connection, deadline_in(20s))), "device socket io failed");
  ::close(fds[1]);
}

}  // namespace
}  // namespace hv::device_link
