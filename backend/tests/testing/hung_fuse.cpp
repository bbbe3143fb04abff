/*
 * Speaks the kernel's FUSE protocol directly on /dev/fuse. mount() opens the device, mounts it and
 * starts the thread that runs serve(), which answers the greeting and merely counts the calls that
 * would need a reply. wait_for_call() watches that count, and release() joins the thread before it
 * closes the device. fd_ is set before the thread starts and changed only after it has ended, so
 * just stop_ and calls_ have to be atomic.
 */
#include "testing/hung_fuse.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace hv::testing {

std::optional<std::string> HungFuse::mount(const std::string& dir, const std::string& subtype) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd_ < 0) return std::string("no /dev/fuse: ") + std::strerror(errno);
  // The fd ties the mount to the device just opened; rootmode is octal and says the root is a
  // directory.
  std::string options = "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=0,group_id=0";
  if (::mount("hv-test", dir.c_str(), ("fuse." + subtype).c_str(), MS_NOSUID | MS_NODEV,
              options.c_str()) != 0) {
    std::string why = std::string("cannot mount FUSE here: ") + std::strerror(errno);
    ::close(fd_);
    // Back to -1, so release() returns early and does not join a thread that was never started.
    fd_ = -1;
    return why;
  }
  dir_ = dir;
  driver_ = std::thread([this] { serve(); });
  return std::nullopt;
}

void HungFuse::serve() {
  // Room for the largest request the kernel may send with the greeting's write size.
  std::vector<char> buf(FUSE_MIN_READ_BUFFER + 4096);
  while (!stop_) {
    pollfd ready{fd_, POLLIN, 0};
    // The short timeout lets the loop see stop_ even when no request comes.
    if (::poll(&ready, 1, 10) <= 0) continue;
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0 && errno == ENODEV) return;  // the mount went
    if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) continue;
    fuse_in_header in;
    std::memcpy(&in, buf.data(), sizeof in);
    if (in.opcode == FUSE_INIT) {
      fuse_init_in init;
      std::memcpy(&init, buf.data() + sizeof in, sizeof init);
      struct {
        fuse_out_header header;
        fuse_init_out init;
      } out{};
      out.header.len = sizeof out;
      // The kernel matches a reply to its request by this id.
      out.header.unique = in.unique;
      out.init.major = FUSE_KERNEL_VERSION;
      out.init.minor = FUSE_KERNEL_MINOR_VERSION;
      out.init.max_readahead = init.max_readahead;
      out.init.max_write = 4096;
      out.init.time_gran = 1;
      (void)!::write(fd_, &out, sizeof out);
      continue;
    }
    // These want no answer; every other call is left waiting.
    if (in.opcode == FUSE_FORGET || in.opcode == FUSE_BATCH_FORGET || in.opcode == FUSE_INTERRUPT) {
      continue;
    }
    ++calls_;
  }
}

bool HungFuse::wait_for_call(std::chrono::seconds limit) {
  auto give_up = std::chrono::steady_clock::now() + limit;
  while (calls_ == 0) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void HungFuse::release() {
  if (fd_ < 0) return;
  stop_ = true;
  driver_.join();
  // The connection's last handle: closing it ends the connection, and every call waiting fails.
  ::close(fd_);
  fd_ = -1;
  ::umount2(dir_.c_str(), MNT_DETACH);
}

}  // namespace hv::testing
