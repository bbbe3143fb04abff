// Every time the program gives a drive, a device or a lock before it judges it, with the reason
// for each. They hang together: a window that grows may need another to grow with it, so they
// live side by side here and nowhere else.
#pragma once

#include <cstdint>

namespace hv::platform {

// How long a look at a volume for the page (its room, its root, a name on it) is waited for
// before the volume counts as not answering. A stick or a share that answers at all answers in
// well under a second; a page call must never sit behind one that does not.
inline constexpr int64_t kVolumeLimitMs = 5'000;

// How long one command of the page waits, in all, for the volumes it looks at (the drive list,
// the overview, the data report, the folder search). The page must answer within a second, while
// a volume may take kVolumeLimitMs to count as not answering: past this wait a command shows what
// the volume told last, or that it does not know.
inline constexpr int64_t kPageVolumesWaitMs = 500;

// How long the Home screen's files, the file search and browsing wait for the backup place before
// they answer from the search index last built, or tell the place as not there: one look at one
// volume, with the rest of the second left for the answer.
inline constexpr int64_t kPagePlaceWaitMs = 800;

static_assert(kPagePlaceWaitMs < 1'000 && kPageVolumesWaitMs < 1'000);

// How long a reading of the drives waits for what only a volume's device can tell (its label,
// UUID and type where udev keeps none). A device answers that in milliseconds; start-up and the
// drive list wait for it, and the program must show its address within a few seconds however
// many sticks hang, so a device that does not answer holds them this long at most.
inline constexpr int64_t kDeviceProbeLimitMs = 1'000;

// How long a device that holds requests may complete none and still count as working. A slow
// stick ends a write of a MB or more only every several seconds (tens of seconds at 50 kB/s);
// one that completes nothing for this long hangs, whatever it holds.
inline constexpr int64_t kLongestRequestMs = 45'000;

// How long a run may go without moving (no bytes copied, no step ended) before the watch asks
// whether what it waits on still lives. A single flush of a slow stick, or a move of a large
// folder, may hold a run this long; nothing a working drive does holds it longer.
inline constexpr int64_t kNoAnswerLimitMs = 60'000;

// How long a device's count may stand still before the device counts as stopped: long enough to
// span the pauses between a slow stick's completions (counted already by kLongestRequestMs while
// it holds requests), short enough that a run stuck on a stopped device ends well within 90 s.
inline constexpr int64_t kDeviceWindowMs = kNoAnswerLimitMs / 4;

// The lock a run holds in its backup folder: its time is refreshed this often, and a refresh is
// given this long before it counts as not answering (then only while the device takes bytes).
inline constexpr int64_t kLockRefreshMs = 30'000;
inline constexpr int64_t kLockRefreshLimitMs = 30'000;

// A lock whose time has not moved for this long, by the drive's own clock, is left by a holder
// that is gone, where its holder cannot be asked (another PC, an older form of the lock). Ten
// minutes is twenty refreshes: no living holder is ever that late.
inline constexpr int64_t kStillLockMs = 10 * 60 * 1000;

// The longest a holder goes on without a refresh that ended, however busy its device: it stops
// its run this long after the last one began, two refreshes before another program could take
// the lock as stale, so two programs never write into one backup folder.
inline constexpr int64_t kLockGiveUpMs = kStillLockMs - 2 * kLockRefreshMs;

static_assert(kDeviceWindowMs < kNoAnswerLimitMs);
static_assert(kLockRefreshLimitMs <= kLockRefreshMs);
static_assert(kLockGiveUpMs + kLockRefreshMs < kStillLockMs);

}  // namespace hv::platform
