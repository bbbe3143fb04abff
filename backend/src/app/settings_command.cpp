/*
 * Merges the settings the page sends with the stored ones and saves the result. The merge depends
 * on its arguments alone, the time included; the save runs it inside the update_settings callback,
 * where the settings to be replaced are at hand. Order matters in the merge: the schedule is
 * bounded first and compared with the stored one last.
 */
#include "app/settings_command.h"

#include <algorithm>
#include <array>
#include <utility>

#include "records/now.h"
#include "records/plain_paths.h"
#include "records/settings_file.h"
#include "records/settings_value.h"

namespace hv {
namespace {

constexpr std::array<uint32_t, 7> kEveryHours = {1, 2, 3, 4, 6, 8, 12};
constexpr uint32_t kLastMinuteOfDay = 1439;
constexpr uint8_t kSaturday = 6;
constexpr uint8_t kLastMonthDay = 31;
constexpr uint8_t kLastNth = 5;
constexpr size_t kMaxDates = 200;

template <class T>
void sort_unique(std::vector<T>& items) {
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
}

// Leaves out setup_done and dest, so a new backup place alone does not move planned.
bool same_schedule(const Settings& a, const Settings& b) {
  return a.freq == b.freq && a.every_hours == b.every_hours && a.days == b.days &&
         a.month_mode == b.month_mode && a.month_day == b.month_day && a.month_nth == b.month_nth &&
         a.month_wday == b.month_wday && a.dates == b.dates && a.at_min == b.at_min;
}

}  // namespace

Settings settings_to_store(Settings sent, const Settings& stored, int64_t now) {
  if (sent.dest) {
    // The volume is the one the place was picked on, never what the page sends.
    bool same_place = stored.dest && sent.dest->root == stored.dest->root;
    if (same_place) sent.dest->folder = stored.dest->folder;
    // With no stored place there is nothing to match, so a first place starts without a volume.
    sent.dest->volume = same_place ? stored.dest->volume : std::nullopt;
  }
  sent.terms_accepted = stored.terms_accepted;
  sent.phones = stored.phones;

  if (std::find(kEveryHours.begin(), kEveryHours.end(), sent.every_hours) == kEveryHours.end()) {
    sent.every_hours = 4;
  }
  sent.at_min = std::min(sent.at_min, kLastMinuteOfDay);
  std::erase_if(sent.days, [](uint8_t day) { return day > kSaturday; });
  // Once sorted, {5, 1, 5} and {1, 5} compare equal in same_schedule, which goes element by
  // element.
  sort_unique(sent.days);
  if (sent.month_mode != "nth") sent.month_mode = "day";
  sent.month_day = std::min(sent.month_day, kLastMonthDay);
  sent.month_nth = sent.month_nth == 0 ? 1 : std::min(sent.month_nth, kLastNth);
  sent.month_wday = std::min(sent.month_wday, kSaturday);

  std::erase_if(sent.dates, [](const std::string& day) { return !parse_day(day); });
  sort_unique(sent.dates);
  if (sent.dates.size() > kMaxDates) {
    // Cuts from the front: of 203 dates, the 3 that sort first go.
    sent.dates.erase(sent.dates.begin(), sent.dates.end() - kMaxDates);
  }

  // The page tells a missed backup by this time: a slot before it was never planned.
  sent.planned = stored.planned;
  // Needs the bounded values: 2000 sent for at_min is 1439 by now and equals a stored 1439, so
  // planned stays.
  bool made = sent.setup_done && (!stored.setup_done || !same_schedule(sent, stored));
  if (made) sent.planned = now;
  return sent;
}

Result<void> save_settings(Settings sent) {
  return update_settings([&](Settings& settings) -> Result<void> {
    Settings next = settings_to_store(std::move(sent), settings, unix_now());
    // Checked before the assignment, so a refused path leaves settings as they came in.
    if (std::optional<std::string> bad = first_dot_path(next)) return fail(dot_part_text(*bad));
    settings = std::move(next);
    return {};
  });
}

}  // namespace hv
