/*
 * Keeps a mask of attribute bits in one extended attribute, as decimal text that is masked again
 * when read. Reading starts from an open folder's descriptor and writing from a host path; neither
 * follows a link at the entry itself.
 */
#include "platform/mapped/stored_attributes.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "platform/machine.h"

namespace hv::platform {
namespace {

constexpr char kAttrXattr[] = "user.holvanta.attributes";
constexpr uint32_t kStoredBits = attr::kHidden | attr::kSystem | attr::kArchive | attr::kTemporary |
                                 attr::kOffline | attr::kRecallOnOpen | attr::kPinned |
                                 attr::kUnpinned | attr::kRecallOnDataAccess;

std::string fd_path(int fd, const std::string& name) {
  return "/proc/self/fd/" + std::to_string(fd) + "/" + name;
}

// The caller leaves one spare byte in `buf` for the terminating zero, hence the `sizeof(buf) - 1`
// in both reads. A failed or empty read gives 0.
uint32_t parse_stored_bits(char* buf, ssize_t n) {
  if (n <= 0) return 0;
  buf[n] = 0;
  return static_cast<uint32_t>(std::strtoul(buf, nullptr, 10)) & kStoredBits;
}

}  // namespace

// getxattrat on kernels that have it; else through the folder's descriptor.
uint32_t stored_bits_at(int dir, const std::string& name) {
  // Shared by all threads. Relaxed order is enough: a thread that has not yet seen the change just
  // makes another call that fails with ENOSYS and then takes the other way.
  static std::atomic<bool> unsupported{false};
  char buf[32];
  if (!unsupported.load(std::memory_order_relaxed)) {
    struct {
      uint64_t value;
      uint32_t size;
      uint32_t flags;
    } args{};
    args.value = reinterpret_cast<uintptr_t>(buf);
    args.size = sizeof(buf) - 1;
    constexpr long kGetXattrAt = 464;
    long n = ::syscall(kGetXattrAt, dir, name.c_str(), AT_SYMLINK_NOFOLLOW, kAttrXattr, &args,
                       sizeof(args));
    if (n >= 0 || errno != ENOSYS) return parse_stored_bits(buf, n);
    unsupported = true;
  }
  return parse_stored_bits(
      buf, ::lgetxattr(fd_path(dir, name).c_str(), kAttrXattr, buf, sizeof(buf) - 1));
}

int store_bits(const std::string& at, uint32_t attributes) {
  uint32_t stored = attributes & kStoredBits;
  if (stored == 0) {
    if (::lremovexattr(at.c_str(), kAttrXattr) != 0 && errno != ENODATA && errno != ENOTSUP) {
      return errno;
    }
    return 0;
  }
  std::string text = std::to_string(stored);
  if (::lsetxattr(at.c_str(), kAttrXattr, text.data(), text.size(), 0) != 0) return errno;
  return 0;
}

}  // namespace hv::platform
