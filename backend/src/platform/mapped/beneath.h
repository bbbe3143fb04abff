// Opening a host path beneath an open folder so that the walk cannot leave it: the kernel's
// own check (openat2) where it has one, else a walk part by part that follows no link.
#pragma once

#include <sys/types.h>

#include <string>

namespace hv::platform {

enum class Beneath {
  kAnywhere,     // links followed wherever they lead (a drive that is the whole host)
  kLinksInside,  // ".." and links may not lead out of the folder
  kNoLinks,      // no ".." out and no link at all, on the way or at the end
};

// Opens `rel` ("/" between host names; empty for the folder itself) beneath the open folder
// `base` with open(2) `flags` and `mode`. -1 with errno set on failure: EXDEV for a step out
// of the folder, ELOOP for a link refused.
int open_beneath(int base, const std::string& rel, int flags, mode_t mode, Beneath how);

// The walk open_beneath falls back on where the kernel has no openat2: each part opened with
// O_NOFOLLOW from the last, "." and ".." refused (EXDEV), links refused (ELOOP) however `how`
// allows them, except with kAnywhere.
int open_beneath_by_walk(int base, const std::string& rel, int flags, mode_t mode, Beneath how);

}  // namespace hv::platform
