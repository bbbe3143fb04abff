/*
 * Checks the calls that reach Apple's device service: the key and model-name helpers, the
 * time-limited call wrapper, the provider built for a listed device, and the remembered answer to
 * whether the service runs. The network tests describe a machine whose "apple_service" names a
 * loopback port, so that description has to be in place before the code under test connects. The
 * probe's answer outlives a single test, which is why the probe tests forget it both at their
 * start and at their end.
 */
#include "phones/apple_link.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "device_fixture.h"
#include "platform/clock.h"
#include "testing/closed_port.h"
#include "testing/temp_pc.h"

namespace hv {
namespace {

namespace dl = device_link;
using nlohmann::json;
using testing::TempPc;

TEST(UdidKey, DropsDashesAndUpperCases) {
  EXPECT_EQ(udid_key("00008110-001a2b3c4d5e6f70"), "00008110001A2B3C4D5E6F70");
  EXPECT_EQ(udid_key("00008110001A2B3C4D5E6F70"), "00008110001A2B3C4D5E6F70");
  EXPECT_EQ(udid_key("a-b-"), "AB");
  EXPECT_EQ(udid_key(""), "");
}

TEST(IphoneModelName, TableAndFallbacks) {
  // A code without a row comes back unchanged, so a model the table doesn't know still gets a
  // usable text instead of an empty one.
  const std::pair<const char*, const char*> cases[] = {
      {"iPhone17,5", "iPhone 16e"},
      {"iPhone10,4", "iPhone 8"},
      {"iPhone12,8", "iPhone SE (2nd generation)"},
      {"iPhone18,1", "iPhone18,1"},  // ten characters, no row
      {"iPad13,1", "iPad13,1"},      // another length
      {"iphone17,5", "iphone17,5"},  // case-sensitive
      {"", ""},
  };
  for (const auto& [code, model] : cases) EXPECT_EQ(iphone_model_name(code), model) << code;
}

// A scaled second, so limits pass in milliseconds while the texts keep the Parts' numbers.
AppleLimits fast_limits() {
  AppleLimits limits;
  limits.second = std::chrono::milliseconds(100);
  return limits;
}

// The base fixture's fake_ is built before pc_, so its port is already known when the machine
// description is written.
class AppleLinkTest : public dl::testing::DeviceFixture {
 protected:
  AppleLinkTest() : pc_(json{{"apple_service", "127.0.0.1:" + std::to_string(fake_.port())}}) {}

  TempPc pc_;
};

TEST_F(AppleLinkTest, WithTimeoutGivesValueErrorTextOrNoAnswer) {
  fake_.set_list_reply(dl::testing::xml_reply(
      "<key>DeviceList</key><array><dict><key>DeviceID</key><integer>9</integer>"
      "<key>Properties</key><dict><key>ConnectionType</key><string>USB</string>"
      "<key>SerialNumber</key><string>" +
      std::string(dl::testing::kUdid) + "</string></dict></dict></array>"));
  // Connecting and listing share one deadline, so time spent on the first step leaves less for the
  // second.
  auto list = [](dl::Deadline deadline) -> dl::Result<std::vector<dl::UsbmuxdDevice>> {
    auto connection = connect_apple_service(deadline);
    if (!connection) return dl::fail(std::move(connection).error());
    return dl::list_devices(*connection, deadline);
  };
  auto devices = with_timeout(5, list);
  ASSERT_TRUE(devices) << devices.error();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].udid, dl::testing::kUdid);

  // This failure comes back at once, so the expected text is that of the error itself and not the
  // time-out text checked below.
  auto refused = with_timeout(5, [](dl::Deadline) -> dl::Result<int> {
    return dl::fail(dl::DeviceLinkError::of(dl::DeviceLinkErrorKind::kNoPairingFile));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), dl::fmt_device_link_error(
                                 dl::DeviceLinkError::of(dl::DeviceLinkErrorKind::kNoPairingFile)));

  fake_.set_fault(dl::testing::Fault::kSilence);
  // Scaling starts only here, so the calls above ran with full limits. Five limit-seconds of 100
  // ms end after half a second, yet the text still says 5.
  ScopedAppleLimits scaled(fast_limits());
  auto silent = with_timeout(5, list);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "no answer in 5 seconds");
}

TEST_F(AppleLinkTest, ProviderReachesTheListedDeviceAtTheServiceAddress) {
  dl::UsbmuxdDevice device;
  device.udid = "00008110-001a2b3c4d5e6f70";
  device.device_id = 9;
  dl::UsbmuxdProvider provider = provider_for(device);
  EXPECT_EQ(provider.label(), "holvanta-backup");
  EXPECT_EQ(dl::fmt_usbmuxd_provider(provider),
            dl::fmt_usbmuxd_provider(
                dl::UsbmuxdProvider(*dl::UsbmuxdAddr::tcp("127.0.0.1", fake_.port()), 9,
                                    "00008110-001a2b3c4d5e6f70", 9, "holvanta-backup")));
  // The pair record exists only in the fake, so loading it shows that the provider really connects
  // to the described address, which comparing texts can't show.
  fake_.set_pair_record("00008110-001a2b3c4d5e6f70",
                        dl::testing::record_xml(dl::testing::standard_record()));
  auto pair = provider.load_pairing_file(soon());
  EXPECT_TRUE(pair) << dl::testing::error_text(pair);
}

// A listener whose accepted connections are counted by draining its queue.
class CountingListener {
 public:
  CountingListener() {
    // Non-blocking, because take() calls accept until it fails; on a blocking socket the last call
    // would hang once the queue is empty.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    // The bind used port 0, so the kernel picked a free port and getsockname is the way to learn
    // it.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~CountingListener() { ::close(fd_); }
  uint16_t port() const { return port_; }
  // Connections that completed since the last call (each one waits in the queue until taken).
  int take() {
    int n = 0;
    while (true) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return n;
      ::close(c);
      ++n;
    }
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(AppleServiceRunning, OneProbePerTenSecondsOfUnixTime) {
  CountingListener listener;
  TempPc pc(json{{"apple_service", "127.0.0.1:" + std::to_string(listener.port())}});
  platform::ManualClock clock;
  platform::ScopedClock scoped(clock);
  forget_apple_probe();

  EXPECT_TRUE(apple_service_running());
  EXPECT_EQ(listener.take(), 1);
  // At an age of 9,999 ms the first answer still serves both calls, so no connection arrives. One
  // more millisecond makes it 10,000, and the next call connects again.
  clock.advance_ms(9'999);
  EXPECT_TRUE(apple_service_running());
  EXPECT_TRUE(apple_service_running());
  EXPECT_EQ(listener.take(), 0);
  clock.advance_ms(1);
  EXPECT_TRUE(apple_service_running());
  EXPECT_EQ(listener.take(), 1);
  forget_apple_probe();
}

TEST(AppleServiceRunning, ServiceDownIsFalseAndReusedToo) {
  testing::ClosedPort closed;
  TempPc pc(json{{"apple_service", closed.address()}});
  platform::ManualClock clock;
  platform::ScopedClock scoped(clock);
  forget_apple_probe();
  EXPECT_FALSE(apple_service_running());
  EXPECT_FALSE(probe_apple_service(std::chrono::milliseconds(300)));
  forget_apple_probe();
}

TEST(AppleDriverPresent, FromTheDescribedMachine) {
  {
    // The inner scope ends this description before the next one, without the key, takes its place.
    TempPc pc(json{{"apple_driver", true}});
    EXPECT_TRUE(apple_driver_present());
  }
  TempPc pc;
  EXPECT_FALSE(apple_driver_present());
}

}  // namespace
}  // namespace hv
