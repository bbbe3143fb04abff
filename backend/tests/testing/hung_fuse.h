// A FUSE mount whose driver greets the kernel and then answers nothing: every call on it waits,
// as on a volume whose driver hangs, and the test sees each call come in.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace hv::testing {

class HungFuse {
 public:
  HungFuse() = default;
  HungFuse(const HungFuse&) = delete;
  HungFuse& operator=(const HungFuse&) = delete;
  ~HungFuse() { release(); }

  // Mounts it at `dir` (made when missing) as file-system type "fuse.<subtype>". Nothing when
  // mounted; else why not.
  std::optional<std::string> mount(const std::string& dir, const std::string& subtype);
  // Polls until a call has reached the driver (beyond the greeting); false when none has come
  // within `limit`.
  bool wait_for_call(std::chrono::seconds limit = std::chrono::seconds(60));
  // Every call waiting, and every later one, fails; the mount goes. Called on the way out too.
  void release();

 private:
  void serve();

  std::string dir_;
  int fd_ = -1;
  std::thread driver_;
  std::atomic<bool> stop_{false};
  std::atomic<int> calls_{0};
};

}  // namespace hv::testing
