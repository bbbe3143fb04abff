#include "platform/host/host_space.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace hv::platform {
namespace {

// A volume whose readings hang until the test lets them answer.
struct HungVolume {
  std::mutex mu;
  std::condition_variable cv;
  bool answering = false;
  std::atomic<int> readings{0};
  std::atomic<int> waiting{0};

  // The reading keeps the volume alive, as a thread left behind would.
  static SpaceReadings::ReadFn read_fn(std::shared_ptr<HungVolume> v) {
    return [v](const std::string& host) -> OsResult<DiskSpace> {
      ++v->readings;
      std::unique_lock lock(v->mu);
      ++v->waiting;
      v->cv.wait(lock, [&] { return v->answering; });
      --v->waiting;
      if (host.ends_with("/gone")) return fail(OsError{win::kFileNotFound});
      return DiskSpace{1000, 400, 500};
    };
  }
  void answer() {
    std::lock_guard lock(mu);
    answering = true;
    cv.notify_all();
  }
};

TEST(HostSpace, AHungVolumeHoldsOneReadingThatLaterCallersShare) {
  auto volume = std::make_shared<HungVolume>();
  {
    SpaceReadings space(std::chrono::milliseconds(20), HungVolume::read_fn(volume));
    EXPECT_EQ(space.read("/net/nas", "/net/nas").error().code, win::kNotReady);
    // Past its time limit the reading in flight is the answer for every folder of the volume.
    EXPECT_EQ(space.read("/net/nas", "/net/nas").error().code, win::kNotReady);
    EXPECT_EQ(space.read("/net/nas", "/net/nas/sub").error().code, win::kNotReady);
    // The reading's thread counts itself once it runs, which a busy machine may put off.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (volume->readings == 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
    EXPECT_EQ(volume->readings, 1);
  }
  // The reading outlives the object that started it and still ends cleanly.
  volume->answer();
}

TEST(HostSpace, CallersWaitingTogetherGetTheAnswerForTheirFolder) {
  auto shared = std::make_shared<HungVolume>();
  HungVolume& volume = *shared;
  SpaceReadings space(std::chrono::minutes(10), HungVolume::read_fn(shared));
  auto first = std::async(std::launch::async, [&] { return space.read("/net/nas", "/net/nas"); });
  while (volume.waiting == 0) std::this_thread::yield();
  auto second = std::async(std::launch::async, [&] { return space.read("/net/nas", "/net/nas"); });
  auto other =
      std::async(std::launch::async, [&] { return space.read("/net/nas", "/net/nas/gone"); });
  volume.answer();
  EXPECT_EQ(first.get()->free_to_caller, 400u);
  EXPECT_EQ(second.get()->free_to_caller, 400u);
  // Another folder is read once the volume has answered, and gets its own answer.
  EXPECT_EQ(other.get().error().code, win::kFileNotFound);
  // Once answered, the next caller starts a fresh reading.
  int before = volume.readings;
  EXPECT_TRUE(space.read("/net/nas", "/net/nas"));
  EXPECT_EQ(volume.readings, before + 1);
}

}  // namespace
}  // namespace hv::platform
