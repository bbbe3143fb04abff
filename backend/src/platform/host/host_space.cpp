/*
 * Reads a folder's device and its file system's room through one descriptor, so both answers
 * describe the same volume.
 */
#include "platform/host/host_space.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "platform/host_errors.h"

namespace hv::platform {

OsResult<DiskSpace> statvfs_space(const std::string& host, bool network, dev_t device) {
  auto failed = [network] { return fail(OsError{windows_code_for_errno(errno, network)}); };
  int fd = ::open(host.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return failed();
  struct stat st;
  struct statvfs vfs;
  bool read = ::fstat(fd, &st) == 0 && ::fstatvfs(fd, &vfs) == 0;
  // failed() reads errno when called, so the cause is kept across close, which may change it.
  int error = errno;
  ::close(fd);
  errno = error;
  if (!read) return failed();
  if (device != 0 && st.st_dev != device) return fail(OsError{win::kNotSameDevice});
  DiskSpace space;
  space.total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  // f_bavail leaves out the blocks reserved for root, which f_bfree counts.
  space.free_to_caller = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  space.total_free = static_cast<uint64_t>(vfs.f_bfree) * vfs.f_frsize;
  return space;
}

}  // namespace hv::platform
