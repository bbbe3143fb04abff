/*
 * Turns Windows error codes into English sentences from a fixed table, without asking the system,
 * so a code reads the same on every platform and in every user language. OsError::message passes
 * its code to windows_error_text and adds the number. The table is constant and each call builds a
 * new string, so calls share no changing state.
 */
#include "util/win_error.h"

#include <string_view>
#include <utility>

namespace hv {
namespace {

// The lookup compares codes one by one, so the entries need no sorting (64 stands before 59), but
// a code entered twice would only ever show its first text. This list is separate from the
// constants in namespace win: adding a constant there does not give its code a text.
constexpr std::pair<uint32_t, std::string_view> kTexts[] = {
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {8, "Not enough memory resources are available to process this command."},
    {14, "Not enough memory resources are available to complete this operation."},
    {15, "The system cannot find the drive specified."},
    {17, "The system cannot move the file to a different disk drive."},
    {19, "The media is write protected."},
    {21, "The device is not ready."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {33,
     "The process cannot access the file because another process has locked a portion of the "
     "file."},
    {39, "The disk is full."},
    {50, "The request is not supported."},
    {53, "The network path was not found."},
    {64, "The specified network name is no longer available."},
    {59, "An unexpected network error occurred."},
    {67, "The network name cannot be found."},
    {80, "The file exists."},
    {86, "The specified network password is not correct."},
    {87, "The parameter is incorrect."},
    {112, "There is not enough space on the disk."},
    {121, "The semaphore timeout period has expired."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {145, "The directory is not empty."},
    {170, "The requested resource is in use."},
    {183, "Cannot create a file when that file already exists."},
    {206, "The filename or extension is too long."},
    {223, "The file size exceeds the limit allowed and cannot be saved."},
    {267, "The directory name is invalid."},
    {362, "The cloud file provider is not running."},
    {995,
     "The I/O operation has been aborted because of either a thread exit or an application "
     "request."},
    {1117, "The request could not be performed because of an I/O device error."},
    {1167, "The device is not connected."},
    {1168, "Element not found."},
    {1219,
     "Multiple connections to a server or shared resource by the same user, using more than one "
     "user name, are not allowed. Disconnect all previous connections to the server or shared "
     "resource and try again."},
    {1222, "The network is not present or not started."},
    {1231,
     "The network location cannot be reached. For information about network troubleshooting, "
     "see Windows Help."},
    {1326, "The user name or password is incorrect."},
    {2250, "This network connection does not exist."},
    {4390, "The file or directory is not a reparse point."},
};

}  // namespace

std::string windows_error_text(uint32_t code) {
  for (const auto& [c, text] : kTexts) {
    if (c == code) return std::string(text);
  }
  // Code 0, the default of OsError, has no entry either and ends up here.
  return "Unknown error.";
}

std::string OsError::message() const {
  // Code 5 gives "Access is denied. (os error 5)". The number is added for codes without a text
  // too, so 9999 gives "Unknown error. (os error 9999)" and can still be told from other failures.
  return windows_error_text(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace hv
