#include "platform/host/host_activity.h"

#include <gtest/gtest.h>

namespace hv::platform {
namespace {

TEST(HostActivity, ReadsWorkDoneAndRequestsInFlightFromAStatFile) {
  // A loop device's line, as the kernel writes it: 17 fields.
  auto stat = device_stat_in(
      "   14636   1431  366426  186720   7387  9081013 1157632 12523124        2  259548 "
      "12805854      126        0 352321872     9449    15006    86559\n");
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->done, 14636u + 366426u + 7387u + 1157632u);
  EXPECT_EQ(stat->in_flight, 2u);
  EXPECT_FALSE(device_stat_in(""));
  EXPECT_FALSE(device_stat_in("1 2 3 4 5 6 7 8"));  // no field of requests in flight
  EXPECT_FALSE(device_stat_in("not a stat file"));
}

// A slow stick holds a large write for tens of seconds and completes nothing meanwhile: it
// works. A device that holds requests and completes none for longer hangs.
TEST(HostActivity, ADeviceWorksWhileItCompletesRequestsOrHoldsOnesItWillComplete) {
  struct Read {
    const char* what;
    DeviceStat stat;
    int64_t at_ms;
    bool moved;
  };
  const Read reads[] = {
      {"idle", {10, 0}, 1'000, false},
      {"a write taken", {10, 2}, 2'000, true},
      {"the write held, well within the limit", {10, 2}, 30'000, true},
      {"held as long as the limit allows", {10, 2}, 44'999, true},
      {"held longer: it hangs", {10, 2}, 46'000, false},
      {"and stays hung", {10, 2}, 90'000, false},
      {"it completes one after all", {11, 1}, 91'000, true},
      {"and holds the next", {11, 1}, 95'000, true},
      {"everything done", {12, 0}, 96'000, true},
      {"idle again", {12, 0}, 200'000, false},
  };
  DeviceWork work;
  uint64_t last = work.count({10, 0}, 0);
  for (const Read& r : reads) {
    SCOPED_TRACE(r.what);
    uint64_t now = work.count(r.stat, r.at_ms);
    EXPECT_EQ(now != last, r.moved);
    EXPECT_GE(now, last);
    last = now;
  }
}

}  // namespace
}  // namespace hv::platform
