/*
 * Opens a path relative to an open folder, confined to it unless the mode is kAnywhere. The mode
 * becomes resolve flags for a single openat2 call; the first ENOSYS sets a process-wide flag that
 * sends later calls straight to the walk. Both routes add O_CLOEXEC and return a descriptor the
 * caller must close.
 */
#include "platform/mapped/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string_view>

#include "platform/mapped/fd_file.h"

namespace hv::platform {
namespace {

// Relaxed order is enough: a thread that misses the change only gets ENOSYS once more and then
// walks.
std::atomic<bool> g_no_openat2{false};

uint64_t resolve_flags(Beneath how) {
  switch (how) {
    case Beneath::kAnywhere:
      return RESOLVE_NO_MAGICLINKS;
    case Beneath::kLinksInside:
      return RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
    case Beneath::kNoLinks:
      break;
  }
  // Reached by kNoLinks, and by a value outside the enum, which so gets the strictest rules.
  return RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
}

}  // namespace

int open_beneath(int base, const std::string& rel, int flags, mode_t mode, Beneath how) {
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    struct open_how open_how {};
    open_how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    // openat2 fails with EINVAL on a mode without a creating flag. O_TMPFILE contains
    // O_DIRECTORY's bit, so the whole mask is compared.
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) open_how.mode = mode;
    open_how.resolve = resolve_flags(how);
    int fd = static_cast<int>(
        ::syscall(SYS_openat2, base, rel.empty() ? "." : rel.c_str(), &open_how, sizeof(open_how)));
    // Other errors, such as EXDEV or ELOOP, are the answer itself; walking after them would retry
    // a refused path.
    if (fd >= 0 || errno != ENOSYS) return fd;
    g_no_openat2 = true;
  }
  return open_beneath_by_walk(base, rel, flags, mode, how);
}

int open_beneath_by_walk(int base, const std::string& rel, int flags, mode_t mode, Beneath how) {
  if (how == Beneath::kAnywhere) {
    return ::openat(base, rel.empty() ? "." : rel.c_str(), flags | O_CLOEXEC, mode);
  }
  if (rel.empty()) return ::openat(base, ".", flags | O_CLOEXEC, mode);
  std::string_view rest = rel;
  HostFd held;  // the folder reached so far, unless that is `base`
  int dir = base;
  for (;;) {
    size_t slash = rest.find('/');
    std::string part(rest.substr(0, slash));
    if (part == "." || part == "..") {
      errno = EXDEV;
      return -1;
    }
    if (slash == std::string_view::npos) {
      HostFd fd(::openat(dir, part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
      struct stat st;
      // O_PATH opens a link itself rather than refusing it.
      if (fd.get() >= 0 && (flags & O_PATH) && ::fstat(fd.get(), &st) == 0 && S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return -1;
      }
      return fd.release();
    }
    rest.remove_prefix(slash + 1);
    // Empty parts are skipped, so "/a//b" opens a, then b, still beneath `base`.
    if (part.empty()) continue;
    HostFd next(::openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      // A link on the way is "not a folder" to O_NOFOLLOW; it is a link refused.
      struct stat st;
      if (errno == ENOTDIR && ::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        errno = ELOOP;
      }
      return -1;
    }
    // The move closes the previous folder, now that the next is open; `base` is never held, so it
    // stays open.
    held = std::move(next);
    dir = held.get();
  }
}

}  // namespace hv::platform
