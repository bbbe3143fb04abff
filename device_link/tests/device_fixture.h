// A fake usbmuxd with a fake phone behind it, and the provider that reaches it.
#pragma once

#include <gtest/gtest.h>

#include "device_link/afc.h"
#include "device_link/lockdown.h"
#include "fake_device.h"
#include "pair_records.h"
#include "test_support.h"

namespace hv::device_link::testing {

// The default StartService reply of FakeLockdown names this same port, so a client that follows
// that reply reaches the service registered here.
inline constexpr uint16_t kAfcPort = 50000;
inline constexpr const char* kUdid = "00008110-001A2B3C4D5E6F70";

// The constructor scripts the fake before any test body runs. The fake_ member comes last and so
// is destroyed first, which joins its serving threads while lockdown_ and afc_ still exist.
class DeviceFixture : public ::testing::Test {
 protected:
  DeviceFixture() {
    fake_.set_service(kLockdownPort, lockdown_.service());
    fake_.set_service(kAfcPort, afc_.service());
    fake_.set_pair_record(kUdid, record_xml(standard_record()));
  }

  // The deadline is counted from the call, so each connect gets its own 20 seconds.
  static Deadline soon() { return deadline_in(std::chrono::seconds(20)); }
  UsbmuxdProvider provider() const {
    return UsbmuxdProvider(*UsbmuxdAddr::tcp("127.0.0.1", fake_.port()), 0, kUdid, 9, "holvanta");
  }
  LockdownClient lockdown() {
    auto client = connect_lockdown(provider(), soon());
    EXPECT_TRUE(client);
    return std::move(*client);
  }
  static PairingFile pair(const Record& record = standard_record()) {
    auto file = pairing_file_from_bytes(to_bytes(record_xml(record)));
    EXPECT_TRUE(file);
    return std::move(*file);
  }
  AfcClient afc() {
    auto connection = provider().connect(kAfcPort, soon());
    EXPECT_TRUE(connection);
    return AfcClient{std::move(*connection), 0};
  }

  FakeLockdown lockdown_;
  FakeAfc afc_;
  FakeUsbmuxd fake_;
};

// A success gives a fixed marker, so comparing it with an expected error text fails readably and
// r.error() is not touched.
template <class T>
std::string error_text(const Result<T>& r) {
  return r ? "(no error)" : fmt_device_link_error(r.error());
}

}  // namespace hv::device_link::testing
