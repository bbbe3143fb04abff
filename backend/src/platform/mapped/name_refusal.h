// Names a host file system refuses. A new entry is made only under the name its volume keeps
// for it (name_to_store, host_names.h): a name stored in another form would read back as
// another name, so none is tried.
#pragma once

#include <cerrno>

namespace hv::platform {

// Errors a file system gives for a name it cannot hold (exFAT and NTFS drivers refuse ":"
// with EINVAL; exfat-fuse answers ENOENT).
inline bool is_name_refused(int e) { return e == EINVAL || e == ENOENT || e == EILSEQ; }

}  // namespace hv::platform
