#include "platform/host/host_space.h"

#include <sys/statvfs.h>

#include <cerrno>

#include "platform/host_errors.h"

namespace hv::platform {

OsResult<DiskSpace> statvfs_space(const std::string& host, bool network) {
  struct statvfs vfs;
  if (::statvfs(host.c_str(), &vfs) != 0) {
    return fail(OsError{windows_code_for_errno(errno, network)});
  }
  DiskSpace space;
  space.total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  space.free_to_caller = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  space.total_free = static_cast<uint64_t>(vfs.f_bfree) * vfs.f_frsize;
  return space;
}

}  // namespace hv::platform
