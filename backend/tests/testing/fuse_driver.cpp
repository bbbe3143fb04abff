#include "testing/fuse_driver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace hv::testing {

namespace fs = std::filesystem;

namespace {

// Called through syscall(): glibc 2.36 declares its wrappers without C linkage.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// The arguments after the program's name a process was started with; none when it ended
// meanwhile. Read with plain calls: a stream's buffer throws when the process ends mid-read.
std::vector<std::string> arguments_of(const std::string& pid) {
  std::string all;
  int fd = ::open(("/proc/" + pid + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) all.clear();
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  std::vector<std::string> args;
  for (size_t start = 0; start < all.size();) {
    size_t end = std::min(all.find('\0', start), all.size());
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

bool started_with(const std::string& pid, const std::string& source,
                  const std::string& mount_point) {
  std::vector<std::string> args = arguments_of(pid);
  return std::find(args.begin(), args.end(), source) != args.end() &&
         std::find(args.begin(), args.end(), mount_point) != args.end();
}

}  // namespace

FuseDriver& FuseDriver::operator=(FuseDriver&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FuseDriver::~FuseDriver() {
  if (fd_ >= 0) ::close(fd_);
}

FuseDriver FuseDriver::serving(const std::string& source, const std::string& mount_point) {
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string pid = it->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (pid == self || !started_with(pid, source, mount_point)) continue;
    int fd = pidfd_open(static_cast<pid_t>(std::stol(pid)));
    if (fd < 0) continue;  // ended meanwhile
    // Looked at again once held: the id may have gone to another process in between.
    if (started_with(pid, source, mount_point)) return FuseDriver(fd);
    ::close(fd);
  }
  return {};
}

bool FuseDriver::end(std::chrono::seconds limit) {
  if (fd_ < 0) return false;
  if (pidfd_signal(fd_, SIGKILL) != 0 && errno != ESRCH) return false;
  return wait_ended(limit);
}

bool FuseDriver::signal(int sig) { return fd_ >= 0 && pidfd_signal(fd_, sig) == 0; }

bool FuseDriver::wait_ended(std::chrono::seconds limit) {
  if (fd_ < 0) return false;
  // A pidfd reads as ready once its process has exited, after its files were closed.
  auto give_up = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

}  // namespace hv::testing
