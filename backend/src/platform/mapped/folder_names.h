// Reading a folder's names straight from the kernel.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <sys/types.h>

#include <string_view>

namespace hv::platform {

// Calls `visit(name, type)` for each entry of the open folder `fd` but "." and "..", `type`
// being the d_type the file system gives (DT_UNKNOWN where it gives none). Read with getdents64
// itself: fdopendir would add a stat and two fcntl calls to every folder read. 0 at the end,
// or the errno of a read that failed: the names visited are then only part of the folder's.
template <class Visit>
int for_each_name(int fd, Visit&& visit) {
  alignas(dirent64) char buf[32 * 1024];
  for (;;) {
    ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* ent = reinterpret_cast<const dirent64*>(buf + at);
      at += ent->d_reclen;
      std::string_view name = ent->d_name;
      if (name != "." && name != "..") visit(ent->d_name, ent->d_type);
    }
  }
}

}  // namespace hv::platform
