// The process that serves a FUSE mount, held by a pidfd: its end is waited for as such, and a
// later process given the same id is never taken for it.
#pragma once

#include <chrono>
#include <string>

namespace hv::testing {

class FuseDriver {
 public:
  FuseDriver() = default;
  FuseDriver(FuseDriver&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FuseDriver& operator=(FuseDriver&& other) noexcept;
  FuseDriver(const FuseDriver&) = delete;
  FuseDriver& operator=(const FuseDriver&) = delete;
  ~FuseDriver();

  // The running process started with both `source` and `mount_point` as whole arguments, as a
  // FUSE mount program is; an empty object when there is none. Other tests' drivers on this
  // machine (another loop device whose name starts the same) are never taken for it.
  static FuseDriver serving(const std::string& source, const std::string& mount_point);

  explicit operator bool() const { return fd_ >= 0; }

  // Kills it and waits until it has ended: its files are closed, so its mount answers no more
  // requests. False when there is no driver or it did not end within `limit`.
  bool end(std::chrono::seconds limit = std::chrono::seconds(60));
  // Sends it `sig` (SIGSTOP, SIGCONT); false when there is no driver or it has ended.
  bool signal(int sig);
  // Waits until it has ended on its own, as after an unmount, having written out what it kept.
  // False when there is no driver or it did not end within `limit` (only a hang comes near it).
  bool wait_ended(std::chrono::seconds limit = std::chrono::seconds(60));

 private:
  explicit FuseDriver(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace hv::testing
