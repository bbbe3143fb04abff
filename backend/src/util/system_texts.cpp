/*
 * Words each user-facing text for Windows or for Linux, by the SystemKind the caller passes in and
 * not by the system the program was built for. Each function asks linux_words for that choice.
 * Texts with no variable part come back as views of string literals, which stay valid for the
 * whole run; those that insert a share, server, size or code are built as new strings.
 */
#include "util/system_texts.h"

namespace hv {
namespace {

// Tests for kLinux alone, so a kind added to SystemKind gets the Windows wording in each text
// until it is handled.
constexpr bool linux_words(SystemKind system) { return system == SystemKind::kLinux; }

}  // namespace

std::string share_connect_failed_text(SystemKind system, std::string_view root, uint32_t code) {
  std::string could = linux_words(system) ? "Could" : "Windows could";
  // Only the number is shown, not its system text: code 53 for \\NAS\Backups gives "Windows could
  // not connect to \\NAS\Backups (error 53)."
  return could + " not connect to " + std::string(root) + " (error " + std::to_string(code) + ").";
}

std::string_view share_address_text(SystemKind system) {
  // The desktop's own form; the form still takes the Windows one too.
  return linux_words(system) ? "Type the address like smb://NAS/Backups: smb://, the name of the "
                               "NAS or PC, a slash, then the shared folder."
                             : "Type the address like \\\\NAS\\Backups: two backslashes, the "
                               "name of the NAS or PC, a backslash, then the shared folder.";
}

std::string share_needs_login_text(SystemKind system, std::string_view server) {
  // A Windows PC signed in with a Microsoft account shares under that account's login.
  std::string_view whose = linux_words(system) ? "not your login on this PC"
                                               : "not your Microsoft account, unless it is "
                                                 "another Windows PC";
  // The server name opens the sentence as given, so an empty one would leave a text that starts
  // with a space.
  return std::string(server) +
         " wants a user name and password. Type the ones for the NAS or PC (" + std::string(whose) +
         ").";
}

std::string system_drive_low_text(SystemKind system, std::string_view free) {
  // The size goes in as given, so the caller supplies number and unit: "3 GB" reads "(3 GB free)".
  if (linux_words(system)) {
    return "The system drive is nearly full (" + std::string(free) +
           " free). Programs need free room on it to run and to save their files. Empty the "
           "Trash or remove large files you no longer need.";
  }
  // Named C: whatever the letter: that is the name users know.
  return "Drive C: is nearly full (" + std::string(free) +
         " free). Windows needs free room on C: to copy files that are open. Empty the Recycle "
         "Bin or remove large files you no longer need.";
}

std::string_view device_notes_text(SystemKind system) {
  // The trailing space belongs to the text, so notes can be appended directly.
  return linux_words(system) ? "The system said: " : "Windows said: ";
}

std::string_view iphone_not_sharing_text(SystemKind system) {
  return linux_words(system) ? "Unlock the iPhone and tap Trust. If nothing shows, this PC needs "
                               "the usbmuxd service (the package usbmuxd)."
                             : "Unlock the iPhone and tap Trust. If nothing shows, this PC needs "
                               "Apple's free Apple Devices app.";
}

std::string_view apple_service_heading_text(SystemKind system) {
  return linux_words(system) ? "Apple phone service (usbmuxd)"
                             : "Apple phone service (the iTunes / Apple Devices way)";
}

std::string_view apple_service_missing_text(SystemKind system) {
  return linux_words(system)
             ? "usbmuxd is not installed, or its service is stopped."
             : "Apple Devices (Microsoft Store) or iTunes is not installed, or its service is "
               "stopped.";
}

std::string_view iphone_trust_text(SystemKind system) {
  return linux_words(system)
             ? "Unlock the iPhone and tap Trust."
             : "Unlock the iPhone and tap Trust, or open Apple Devices once with it plugged in.";
}

}  // namespace hv
