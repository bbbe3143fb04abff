// Copying one phone's photos and videos into its folder in the backup: waiting for the phone to
// show its files, counting them, giving files whose names clash names of their own, leaving
// alone what the backup holds with the same size, checking the room, moving a different older
// file aside under a dated name and copying each file through a new partial file. Nothing the
// backup holds is emptied, replaced or moved, but for a changed file moved aside; the partial
// files a stopped copy left are removed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "jobs/app_state.h"
#include "phones/phone_discovery.h"
#include "places/drives.h"
#include "records/records.h"

namespace hv {

// Listings made while waiting for a phone to show its files, and the wait before each but the
// first (on the installed clock).
inline constexpr int kPhoneListings = 9;
inline constexpr int64_t kPhoneListingWaitMs = 5'000;
// Room kept free on the backup place beyond what the new files need: this much, or a tenth of
// the drive's size when that is less, so a small stick can take a phone's photos too.
inline constexpr uint64_t kPhoneRoomMargin = 268'435'456;
// Notes kept per copy; later failures still count only as these.
inline constexpr size_t kMostPhoneNotes = 50;

// Copies the phone into `folder` (the phone's folder in the backup), given the room on the
// backup place (free 0 when unknown, total 0 when its size is unknown). Files whose places clash
// (without case, or after cleaning), or that would land on a folder, get " (2)", " (3)"... before
// their extension, in name order, the same for the same listing. A file whose path holds a name
// that cannot be one on this PC is not copied but noted. Never fails: trouble is the result's
// `problem` and, per file, its `errors`. Shows its steps in Progress and honours the pause before
// each file and between the blocks of a file. Blocks the calling thread until done; waits between
// listings with the installed clock.
PhoneRun copy_phone_photos(const PluggedPhone& phone, std::string_view folder,
                           const VolumeRoom& room, Locked<Progress>& progress);

// "IMG_1 (before 2024-05-01).JPG" for `file_name` "IMG_1.JPG", or with `counter` 2 and up
// "IMG_1 (before 2024-05-01, 2).JPG"; a name without an extension gets none. A stem too long
// for the longest name is cut to its start and a hash of it (fit_name).
std::string dated_name(std::string_view file_name, std::string_view date, int counter);

}  // namespace hv
