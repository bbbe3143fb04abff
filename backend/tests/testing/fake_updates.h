// An installer that answers as told and notes each call with the update state it saw, and a
// clock whose sleeps wait for the test. Header only: hv_testing does not link the updates.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "updates/update_installer.h"
#include "updates/update_status.h"

namespace hv::testing {

inline constexpr std::chrono::seconds kGiveUp{60};

class FakeInstaller : public UpdateInstaller {
 public:
  Result<std::optional<Release>> found = std::optional<Release>{};
  Result<std::string> package = std::string("package bytes");
  // Runs inside install, in place of a real install.
  std::function<Result<void>(const std::string& package)> on_install = [](const std::string&) {
    return Result<void>{};
  };
  // What restart gives back; a product restart returns only when it failed.
  Result<void> restarted = Result<void>{};

  Result<std::optional<Release>> check() override {
    note("check");
    return found;
  }
  Result<std::string> download(const Release&) override {
    note("download");
    return package;
  }
  Result<void> install(const Release&, const std::string& bytes) override {
    note("install");
    return on_install(bytes);
  }
  Result<void> restart() override {
    note("restart");
    return restarted;
  }

  // "call:state" for each call, in order.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void note(const std::string& call) {
    std::string seen = call + ":" + read_update_status().state;
    std::lock_guard lock(mu_);
    calls_.push_back(seen);
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

inline Release release_030() { return {"0.3.0", "https://example.test/p", "sig"}; }

// A manual clock whose every sleep is noted and then waits until the test lets it pass; a
// passed sleep moves the time on by its length.
class GateClock : public platform::ManualClock {
 public:
  void sleep_ms(int64_t ms) override {
    std::unique_lock lock(mu_);
    sleeps_.push_back(ms);
    changed_.notify_all();
    changed_.wait(lock, [&] { return passes_ > 0; });
    --passes_;
    lock.unlock();
    advance_ms(ms);
  }
  // Waits until `n` sleeps have begun and gives their lengths; fails the test on giving up.
  std::vector<int64_t> wait_sleeps(size_t n) {
    std::unique_lock lock(mu_);
    bool seen = changed_.wait_for(lock, kGiveUp, [&] { return sleeps_.size() >= n; });
    EXPECT_TRUE(seen) << "no sleep number " << n;
    return sleeps_;
  }
  void pass(int n = 1) {
    std::lock_guard lock(mu_);
    passes_ += n;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<int64_t> sleeps_;
  int passes_ = 0;
};

// Polls `ready` until it holds; false on giving up.
inline bool eventually(const std::function<bool()>& ready) {
  auto end = std::chrono::steady_clock::now() + kGiveUp;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace hv::testing
