// The save_settings command: the page's whole Settings, with what only other commands may
// change put back and the schedule fields brought into their ranges.
#pragma once

#include "records/records.h"
#include "util/result.h"

namespace hv {

// `sent` as it is to be stored over `stored`: the stored terms_accepted and phones put back,
// the stored dest.folder kept while both places have the same root (exact text), and the
// schedule fields bounded: every_hours one of 1, 2, 3, 4, 6, 8, 12 (else 4), at_min at most
// 1439, days 0 to 6 sorted without repeats, month_mode "day" unless exactly "nth", month_day at
// most 31, month_nth 1 to 5 (0 reads as 1), month_wday at most 6, and dates the real calendar
// days sorted as texts without repeats, at most the last 200. `planned` is the stored one, or
// `now` when this save ends the first-run setup or, after it, changes the bounded schedule.
Settings settings_to_store(Settings sent, const Settings& stored, int64_t now);

// Loads the stored settings, applies settings_to_store and writes the result, all under the
// settings lock; the write's failure text. Drops the data report cache, also when the write
// fails.
Result<void> save_settings(Settings sent);

}  // namespace hv
