#include "platform/host_errors.h"

#include <cerrno>

#include "util/win_error.h"

namespace hv::platform {

uint32_t windows_code_for_errno(int e, bool network) {
  switch (e) {
    case ENOENT:
      return win::kFileNotFound;
    case ENOTDIR:
      return win::kPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
      return win::kAccessDenied;
    case ENOMEM:
      return win::kNotEnoughMemory;
    case EXDEV:
      return win::kNotSameDevice;
    case EROFS:
      return win::kWriteProtect;
    case ENODEV:
    case ENXIO:
    case ENOMEDIUM:
      return win::kNotReady;
    case EBUSY:
    case ETXTBSY:
      return win::kSharingViolation;
    case ENOTSUP:
      return win::kNotSupported;
    case ENOTCONN:
    case ESTALE:
    case EHOSTDOWN:
      // A local volume whose driver went away (a FUSE stick pulled out) is a drive that is
      // not ready; only a network volume is a network name that went away.
      return network ? win::kNetNameDeleted : win::kNotReady;
    case EINVAL:
      return win::kInvalidParameter;
    case ENOSPC:
    case EDQUOT:
      return win::kDiskFull;
    case EEXIST:
      return win::kAlreadyExists;
    case ENOTEMPTY:
      return win::kDirNotEmpty;
    case ENAMETOOLONG:
      return win::kFilenameTooLong;
    case EIO:
      return win::kIoDevice;
    case EFBIG:
      return win::kFileTooLarge;
    case EMFILE:
    case ENFILE:
      return win::kTooManyOpenFiles;
    default:
      return win::kInvalidFunction;
  }
}

}  // namespace hv::platform
