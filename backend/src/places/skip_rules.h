// The one set of skip rules every walk of the PC shares (the change scan, folder sizes, the data
// report), and the form of relative paths inside the backup folder.
#pragma once

#include <string>
#include <string_view>

namespace hv {

// The suffix of the program's partial copies.
inline constexpr std::string_view kPartialSuffix = ".holvanta-copy";

// The lock file a backup or a restore holds at the top of the backup folder while it runs.
inline constexpr std::string_view kBackupLockName = ".holvanta-lock";

// Whether an entry of the backup folder is a file of the program's own work, never a copy of
// the user's: a partial copy or the folder's lock. Names are compared as they are, in case.
bool is_own_file(std::string_view name);

// True when the entry is never backed up, counted or measured: partial copies, the backup
// folder's lock, temporary and lock files, registry hives, thumbnail caches, the recycle bin,
// system volume information, the local application data, recent items, the program's own vault,
// and the folders the installed machine names as playing those parts. The program's settings and
// history in the roaming application data are backed up like any folder, the locks it takes on
// them ("*.lock" in its data folder) are not. Files are judged by name alone, but for those
// locks, folders also by their path ("/" read as "\"). Touches no file.
bool is_skipped(std::string_view path, std::string_view name, bool is_dir);

// `name` under `prefix`, "\" between; the bare name when the prefix is empty. Nothing is trimmed
// or doubled, so callers pass a prefix without a trailing "\".
std::string join_rel(std::string_view prefix, std::string_view name);

}  // namespace hv
