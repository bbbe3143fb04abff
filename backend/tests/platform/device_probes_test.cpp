#include "platform/host/device_probes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "testing/time_limit.h"

namespace hv::platform {
namespace {

using std::chrono::milliseconds;

// Devices that answer only once the test lets them, with the facts of the device's name. The
// probes keep it alive, as a thread left behind would.
struct Disks {
  std::mutex mu;
  std::condition_variable cv;
  bool answering = false;
  std::atomic<int> probes{0};
  std::atomic<int> ended{0};

  void answer() {
    std::lock_guard lock(mu);
    answering = true;
    cv.notify_all();
  }
  static DeviceProbes::Probe probe(std::shared_ptr<Disks> d) {
    return [d](const std::string& device) -> std::optional<FsFacts> {
      ++d->probes;
      std::unique_lock lock(d->mu);
      d->cv.wait(lock, [&] { return d->answering; });
      ++d->ended;
      if (device == "/dev/unreadable") return std::nullopt;
      return FsFacts{"ext4", "label of " + device, "uuid of " + device};
    };
  }
};

TEST(DeviceProbes, AHungDeviceIsWaitedForOnceAndProbedByOneThreadAtATime) {
  auto disks = std::make_shared<Disks>();
  DeviceProbes probes(milliseconds(50), Disks::probe(disks));
  const DeviceProbes::Ask stick{"/dev/sdb1", "mount 1"};
  // Neither device answers within the limit: nothing is known, and both were asked side by
  // side.
  EXPECT_TRUE(probes.read({stick, {"/dev/sdc1", "mount 2"}}).empty());
  EXPECT_EQ(disks->probes, 2);
  // Asked again while they hang, no more probes are started.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(probes.read({stick}).empty());
  EXPECT_EQ(disks->probes, 2);

  // Once the disks answer, a reading takes the answer of the probe left behind, as soon as
  // that probe has kept it; until then no other probe is started.
  disks->answer();
  decltype(probes.read({stick})) got;
  ASSERT_TRUE(testing::eventually([&] {
    got = probes.read({stick});
    return got.contains("/dev/sdb1");
  }));
  EXPECT_EQ(disks->probes, 2);
  EXPECT_EQ(got["/dev/sdb1"].label, "label of /dev/sdb1");
  EXPECT_EQ(got["/dev/sdb1"].uuid, "uuid of /dev/sdb1");
  EXPECT_FALSE(got.contains("/dev/sdc1"));
  // Taken once: asked again, the device is read again.
  EXPECT_TRUE(probes.read({stick}).contains("/dev/sdb1"));
  EXPECT_EQ(disks->probes, 3);
}

TEST(DeviceProbes, AnAnswerForAnotherMountOfTheDeviceIsNeverGiven) {
  auto disks = std::make_shared<Disks>();
  DeviceProbes probes(milliseconds(50), Disks::probe(disks));
  EXPECT_TRUE(probes.read({{"/dev/sdb1", "old stick"}}).empty());
  // The stick is pulled out and another one plugged in at the same device: while the probe of
  // the first hangs, none more is started, and its answer is not the newcomer's.
  EXPECT_TRUE(probes.read({{"/dev/sdb1", "new stick"}}).empty());
  EXPECT_EQ(disks->probes, 1);
  disks->answer();
  // The new stick's own answer, read anew once the first probe has ended.
  EXPECT_TRUE(testing::eventually([&] {
    return probes.read({{"/dev/sdb1", "new stick"}}).contains("/dev/sdb1");
  }));
  EXPECT_EQ(disks->probes, 2);
}

TEST(DeviceProbes, DevicesThatAnswerAreKnownAtOnceAndUnreadableOnesAreNot) {
  auto disks = std::make_shared<Disks>();
  disks->answer();
  // Long enough for any machine: a device that answers ends the wait when it does.
  DeviceProbes probes(milliseconds(60'000), Disks::probe(disks));
  auto got = probes.read({{"/dev/sdb1", "a"},
                          {"/dev/sdb1", "the same stick mounted twice"},
                          {"/dev/unreadable", "b"}});
  EXPECT_EQ(disks->probes, 2);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got["/dev/sdb1"].type, "ext4");
}

}  // namespace
}  // namespace hv::platform
