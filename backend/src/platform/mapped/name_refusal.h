// Names a host file system refuses: a new entry is made under its host name or, where the file
// system cannot hold that, under its Windows form (host_names.h), and found again by either.
#pragma once

#include <cerrno>
#include <cstddef>
#include <string>

#include "platform/mapped/host_names.h"

namespace hv::platform {

// Errors a file system gives for a name it cannot hold (exFAT and NTFS drivers refuse ":"
// with EINVAL; exfat-fuse answers ENOENT).
inline bool is_name_refused(int e) { return e == EINVAL || e == ENOENT || e == EILSEQ; }

// Makes a new entry under `name` (its host name) or, where the file system refuses that name,
// under `wanted` (its Windows form); `name` becomes the one used. `make` returns below 0 with
// errno set on failure.
template <class Make>
int make_entry(bool windows_names_only, std::string& name, const std::string& wanted, Make make) {
  const std::string* tries[] = {&name, &wanted};
  size_t count = name == wanted ? 1 : 2;
  int rc = -1;
  errno = EINVAL;
  for (size_t i = 0; i < count; ++i) {
    if (windows_names_only && !windows_can_hold(*tries[i])) {
      errno = EINVAL;
      continue;
    }
    rc = make(*tries[i]);
    if (rc >= 0) {
      if (i > 0) name = wanted;
      return rc;
    }
    if (!is_name_refused(errno)) return rc;
  }
  return rc;
}

}  // namespace hv::platform
