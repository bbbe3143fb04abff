// Windows error codes and their system texts, as messages show them to the user.
#pragma once

#include <cstdint>
#include <string>

namespace hv {

namespace win {
inline constexpr uint32_t kInvalidFunction = 1;
inline constexpr uint32_t kFileNotFound = 2;
inline constexpr uint32_t kPathNotFound = 3;
inline constexpr uint32_t kTooManyOpenFiles = 4;
inline constexpr uint32_t kAccessDenied = 5;
inline constexpr uint32_t kNotEnoughMemory = 8;
inline constexpr uint32_t kInvalidDrive = 15;
inline constexpr uint32_t kNotSameDevice = 17;
inline constexpr uint32_t kWriteProtect = 19;
inline constexpr uint32_t kNotReady = 21;
inline constexpr uint32_t kSharingViolation = 32;
inline constexpr uint32_t kLockViolation = 33;
inline constexpr uint32_t kHandleDiskFull = 39;
inline constexpr uint32_t kNotSupported = 50;
inline constexpr uint32_t kBadNetPath = 53;
inline constexpr uint32_t kUnexpNetErr = 59;
inline constexpr uint32_t kNetNameDeleted = 64;
inline constexpr uint32_t kBadNetName = 67;
inline constexpr uint32_t kFileExists = 80;
inline constexpr uint32_t kInvalidPassword = 86;
inline constexpr uint32_t kInvalidParameter = 87;
inline constexpr uint32_t kDiskFull = 112;
inline constexpr uint32_t kInvalidName = 123;
inline constexpr uint32_t kDirNotEmpty = 145;
inline constexpr uint32_t kAlreadyExists = 183;
inline constexpr uint32_t kFilenameTooLong = 206;
inline constexpr uint32_t kFileTooLarge = 223;
inline constexpr uint32_t kDirectory = 267;
inline constexpr uint32_t kCloudFileProviderNotRunning = 362;
inline constexpr uint32_t kOperationAborted = 995;
inline constexpr uint32_t kIoDevice = 1117;
inline constexpr uint32_t kSessionCredentialConflict = 1219;
inline constexpr uint32_t kNoNetwork = 1222;
inline constexpr uint32_t kNetworkUnreachable = 1231;
inline constexpr uint32_t kLogonFailure = 1326;
inline constexpr uint32_t kNotConnected = 2250;
inline constexpr uint32_t kNotAReparsePoint = 4390;
inline constexpr uint32_t kRemNotList = 51;
inline constexpr uint32_t kSemTimeout = 121;
inline constexpr uint32_t kNoNetOrBadPath = 1203;
inline constexpr uint32_t kHostUnreachable = 1232;
inline constexpr uint32_t kNotAuthenticated = 1244;
inline constexpr uint32_t kAccountRestriction = 1327;
inline constexpr uint32_t kPasswordExpired = 1330;
inline constexpr uint32_t kAccountDisabled = 1331;
inline constexpr uint32_t kAccountLockedOut = 1909;
}  // namespace win

// The system's text for a Windows error code, without trailing white space
// ("Access is denied."); "Unknown error." for a code the table does not hold.
std::string windows_error_text(uint32_t code);

// A failure of a system call, carried as its Windows error code.
struct OsError {
  uint32_t code = 0;

  // "{text} (os error {code})", the form every user-facing message ends with.
  std::string message() const;
  bool operator==(const OsError&) const = default;
};

}  // namespace hv
