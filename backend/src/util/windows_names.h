// Linux file names in Windows text, and back byte for byte. A Linux name may hold what a
// Windows name cannot:
// - a character Windows refuses ("\", ":", "*", "?", "\"", "<", ">", "|", control characters),
//   or a final dot or space: carried as U+F000 plus the character (as other Windows-on-Linux
//   layers do);
// - a stem (the part before the first dot) that Windows keeps for a device (CON, PRN, AUX, NUL,
//   COM1-COM9, LPT1-LPT9, in any case): its last character is carried as U+F000 plus it;
// - bytes that are no UTF-8: each carried as U+F100 plus the byte (U+F180-U+F1FF).
// A private-use character the Linux name itself holds that would read as one of those is
// carried as its own UTF-8 bytes in the U+F100 block, so no two names ever share a Windows
// form. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace hv {

// The Windows form of a Linux name: valid UTF-8 that Windows can hold, one component (no "\"),
// and host_name gives the Linux name back exactly.
std::string windows_name(std::string_view host);

// The Linux name a Windows name stands for: the reverse of windows_name. Never holds "/" or
// NUL; may hold bytes that are no UTF-8.
std::string host_name(std::string_view windows);

// The Windows form of a name as a drive made for Windows (FAT, exFAT, NTFS, SMB) keeps it: its
// names are Windows forms already, so private-use characters stay as they are; only what
// Windows cannot hold is carried as windows_name carries it. Such a drive stores a Windows name
// in this form too: it gives back a name Windows holds as it is (a Windows form) unchanged.
std::string windows_drive_name(std::string_view stored);

// A Windows name (or any text holding such names) as the user reads it: every character the
// mapping carries is itself again, bytes that are no UTF-8 are U+FFFD.
std::string shown_name(std::string_view windows);

}  // namespace hv
