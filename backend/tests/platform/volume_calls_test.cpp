#include "platform/host/volume_calls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/job_work.h"

namespace hv::platform {
namespace {

using std::chrono::milliseconds;

// A volume whose calls hang until the test lets them answer. The calls keep it alive, as a
// thread left behind would.
struct HungVolume {
  std::mutex mu;
  std::condition_variable cv;
  bool answering = false;
  std::atomic<int> calls{0};
  std::atomic<int> waiting{0};

  void wait() {
    ++calls;
    std::unique_lock lock(mu);
    ++waiting;
    cv.wait(lock, [&] { return answering; });
    --waiting;
  }
  static std::function<OsResult<int>()> answers(std::shared_ptr<HungVolume> v, int value) {
    return [v, value]() -> OsResult<int> {
      v->wait();
      if (value < 0) return fail(OsError{win::kFileNotFound});
      return value;
    };
  }
  void answer() {
    std::lock_guard lock(mu);
    answering = true;
    cv.notify_all();
  }
  // Until `n` calls wait (a busy machine may put their threads off).
  void until_waiting(int n) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waiting < n && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  }
};

// The answer of a quick call on `volume`, asked again until one comes (60 s at most); 0 when
// none does.
int answered(VolumeCalls& calls, const std::string& volume, int value) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  OsResult<int> answer = fail(OsError{win::kSemTimeout});
  while (!answer && std::chrono::steady_clock::now() < give_up) {
    answer = calls.ask<int>(volume, "room", [value]() -> OsResult<int> { return value; });
  }
  return answer.value_or(0);
}

TEST(VolumeCalls, AVolumeThatDoesNotAnswerKeepsOneCallAndIsRefusedUntilItReturns) {
  auto hung = std::make_shared<HungVolume>();
  {
    VolumeCalls calls(milliseconds(20));
    EXPECT_EQ(calls.ask<int>("/media/stick", "room", HungVolume::answers(hung, 1)).error().code,
              win::kSemTimeout);
    // Past its limit the call in flight answers for the volume, whatever is asked of it: no
    // new call starts, so no second thread is left behind.
    EXPECT_EQ(calls.ask<int>("/media/stick", "room", HungVolume::answers(hung, 1)).error().code,
              win::kSemTimeout);
    auto root = calls.ask<std::unique_ptr<int>>("/media/stick", "root", [] {
      return OsResult<std::unique_ptr<int>>(std::make_unique<int>(3));
    });
    EXPECT_EQ(root.error().code, win::kSemTimeout);
    hung->until_waiting(1);
    EXPECT_EQ(hung->calls, 1);
    // Other volumes answer meanwhile (a busy machine may take longer than the limit to start
    // a call: asked until one answers).
    EXPECT_EQ(answered(calls, "/media/other", 7), 7);
  }
  // The call outlives the object that started it and still ends cleanly.
  hung->answer();
}

TEST(VolumeCalls, AVolumeIsAskedAgainOnceItsStuckCallReturns) {
  auto hung = std::make_shared<HungVolume>();
  VolumeCalls calls(milliseconds(20));
  EXPECT_FALSE(calls.ask<int>("/net/nas", "room", HungVolume::answers(hung, 1)));
  hung->until_waiting(1);
  hung->answer();
  EXPECT_EQ(answered(calls, "/net/nas", 5), 5);
}

TEST(VolumeCalls, CallersWaitingTogetherShareAnAnswerOnlyForTheSameQuestion) {
  auto shared = std::make_shared<HungVolume>();
  HungVolume& volume = *shared;
  VolumeCalls calls(std::chrono::minutes(10));
  auto ask = [&](const char* what, int value) {
    return std::async(std::launch::async, [&calls, shared, what, value] {
      return calls.ask<int>("/net/nas", what, HungVolume::answers(shared, value));
    });
  };
  auto first = ask("/net/nas", 400);
  volume.until_waiting(1);
  auto second = ask("/net/nas", 999);
  auto other = ask("/net/nas/gone", -1);
  auto root = std::async(std::launch::async, [&] {
    return calls.ask<std::unique_ptr<int>>("/net/nas", "/net/nas", [shared] {
      shared->wait();
      return OsResult<std::unique_ptr<int>>(std::make_unique<int>(8));
    });
  });
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (calls.callers_waiting("/net/nas") < 3 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  volume.answer();
  EXPECT_EQ(first.get().value_or(0), 400);
  EXPECT_EQ(second.get().value_or(0), 400);
  // Another question, and an answer that cannot be shared, each get their own call once the
  // volume has answered.
  EXPECT_EQ(other.get().error().code, win::kFileNotFound);
  auto opened = root.get();
  ASSERT_TRUE(opened);
  EXPECT_EQ(**opened, 8);
  EXPECT_EQ(volume.calls, 3);
}

TEST(VolumeCalls, AJobsCallPastTheLimitIsWaitedForWhileTheDeviceMovesAndOnlyThen) {
  auto busy = std::make_shared<HungVolume>();
  auto still = std::make_shared<HungVolume>();
  // The busy stick's device has moved each time it is looked at; the still one's never does.
  auto looks = std::make_shared<std::atomic<int>>(0);
  VolumeCalls calls(milliseconds(20), [looks](const std::string& volume) -> VolumeCalls::Activity {
    if (volume == "/media/busy") return [looks] { return std::optional<uint64_t>(++*looks); };
    return [] { return std::optional<uint64_t>(7); };
  });
  auto job_asks = [&calls](const char* volume, std::shared_ptr<HungVolume> v) {
    return std::async(std::launch::async, [&calls, volume, v] {
      JobWorkScope job_work;
      return calls.ask<int>(volume, "room", HungVolume::answers(v, 4));
    });
  };
  auto waited = job_asks("/media/busy", busy);
  busy->until_waiting(1);
  // Looked at again and again past the limit, and still waited for.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (*looks < 6 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  EXPECT_GE(*looks, 6);
  // A call made for the page keeps the limit, however busy the device.
  EXPECT_EQ(calls.ask<int>("/media/busy", "room", HungVolume::answers(busy, 1)).error().code,
            win::kSemTimeout);
  EXPECT_EQ(waited.wait_for(milliseconds(0)), std::future_status::timeout);
  busy->answer();
  EXPECT_EQ(waited.get().value_or(0), 4);

  // A device that stands: the job's call gives up at its limit.
  EXPECT_EQ(job_asks("/media/still", still).get().error().code, win::kSemTimeout);
  still->answer();
}

}  // namespace
}  // namespace hv::platform
