// The checks every user of the backup place goes through: is the place there and how full is
// it, where is the backup folder on it, what to tell the user when it is away, and which typed
// folder names can be used.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "places/drives.h"
#include "platform/os_result.h"
#include "records/records.h"
#include "util/remembered_runs.h"
#include "util/result.h"

namespace hv {

// The state of a place's root; both sizes are 0 when it is not present.
struct DestSpace {
  bool present = false;
  uint64_t total = 0;
  uint64_t free = 0;
  bool operator==(const DestSpace&) const = default;
};

// Whether the root can be used now: its share connects (or is not a share), its volume tells
// its room and the root itself can be read. May connect a network share; blocks as long as the
// file system takes to answer.
DestSpace check_dest(std::string_view root);

// check_dest of the saved place, which is also not present while another volume than the one
// it was picked on is at its root: nothing of the backup is read from or written to a
// stranger's drive that took its letter. Tells the machine to keep that volume's letter for it.
DestSpace check_dest(const Dest& dest);

// Whether the volume at the place's root is the one it was picked on; true for a place that
// names no volume. Blocks as long as the system takes to list its volumes.
bool on_saved_volume(const Dest& dest);

// The drive plugged in under the name of the place's drive while the volume the place was
// picked on is not at its root: another stick its user takes for the backup drive. Nothing for
// a network or cloud place, a place that names no volume, and a drive whose identity is not
// known yet. Asks the machine for its drives and their labels; does not wait on a volume.
std::optional<Drive> stranger_drive(const Dest& dest);

// What the place says of its stranger_drive: "Another drive named {label} is plugged in, not
// the one that holds the backup."
std::string stranger_message(const Drive& stranger);

// The backup folder of a place: root joined with the saved folder name, or with "{user}'s
// Backup" ("My Backup" when that cannot be a folder name) when none is saved. A saved name
// that could leave the root ("\", "/", ":", "." or "..") is cleaned first, or replaced by the
// default name. Does not look at the disk.
std::string backup_folder_path(const Dest& dest);

// The saved place as one look at it finds it: check_dest of the place, and whether its backup
// folder is a folder (false when the place is not present).
struct PlaceLook {
  DestSpace space;
  bool folder_exists = false;
};

// The look at the place for what the page asks, which must not wait on a place that stopped
// answering: waited for until `by`, and no longer than the machine's time limit for a volume.
// Past that, the place as the last look found it, not fresh, while the look under way is
// younger than that limit; else nothing. A look not ended goes on alone, and its answer serves
// the next caller (RememberedRuns). On a machine without that limit, the look as long as it
// takes.
std::optional<Remembered<PlaceLook>> look_at_place(const Dest& dest,
                                                   std::chrono::steady_clock::time_point by);

// How long backup_folder waits for the place.
enum class PlaceWait {
  kTimeLimit,        // the machine's time limit for a volume: for what the page asks
  kAsLongAsItTakes,  // for a job, which the watch of its run bounds
};

// The backup folder of the saved settings when the place is present and the folder exists;
// otherwise the one sentence that tells the user why not. A place that does not answer within
// the time limit, where one is kept, counts as not present.
Result<std::string> backup_folder(PlaceWait wait = PlaceWait::kTimeLimit);

// "{label} is not plugged in." and its network and cloud forms, by the place's kind; the
// stranger_message when the place has a stranger_drive. Asks the machine for its drives and
// their labels.
std::string dest_missing_message(const Dest& dest);

// A typed folder name made usable: characters Windows refuses dropped, white space and
// trailing dots trimmed. Nothing when what is left is empty, longer than 80 characters,
// "Older copies" or a reserved device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9).
std::optional<std::string> clean_folder_name(std::string_view typed);

// Proves a file can be saved in `folder`: writes "ok" to ".holvanta-write-test" there, made new
// after whatever had that name was removed (a link is removed, never followed), then deletes
// it, also when the write or the close failed. Gives the first failure; a failed delete is
// ignored.
platform::OsResult<void> write_test(std::string_view folder);

}  // namespace hv
