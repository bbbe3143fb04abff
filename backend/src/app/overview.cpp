#include "app/overview.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <utility>

#include "engine/backup_run.h"
#include "places/drives.h"
#include "places/page_wait.h"
#include "places/place_checks.h"
#include "platform/desktop.h"
#include "records/history.h"
#include "records/now.h"
#include "records/settings_file.h"
#include "records/size_texts.h"
#include "records/used_size.h"
#include "report/backup_misses.h"
#include "terms/terms.h"
#include "util/remembered_runs.h"
#include "util/strict_json.h"
#include "util/system_texts.h"
#include "util/unicode.h"
#include "util/win_path.h"

namespace hv {
namespace {

using Json = nlohmann::ordered_json;

constexpr int64_t kForecastWindowSeconds = 5'184'000;  // 60 days
constexpr int64_t kDaySeconds = 86'400;
// A pace measured over minutes (two runs one after the other, say) foretells nothing; half a
// day of runs is enough to tell a month's growth.
constexpr int64_t kForecastLeastSpanSeconds = kDaySeconds / 2;
constexpr double kForecastDays = 30;
constexpr double kDriveLowPercent = 15;
constexpr uint64_t kSystemDriveLowBytes = 10'000'000'000;
constexpr double kSystemDriveLowShare = 0.08;

const std::vector<std::string>& skip_shown() {
  static const std::vector<std::string> kSkip = {
      "*.tmp",
      "~$*",
      "Thumbs.db",
      "**/AppData/Local",
      "**/AppData/LocalLow",
      "**/AppData/Roaming/Microsoft/Windows/Recent",
      "**/$Recycle.Bin",
      "**/System Volume Information",
      "**/NTUSER.DAT*",
      "**/Holvanta Backup/vault",
      "**/Holvanta Backup/Phones",
  };
  return kSkip;
}

// The place as far as it answers by `by`, or as it was last found while its look is not yet
// stale: a place not known to answer is not present, and a size not known is none.
DestStatus dest_status(const Dest& dest, std::chrono::steady_clock::time_point by) {
  std::string folder = backup_folder_path(dest);
  DestStatus status;
  status.folder = utf8_lossy(folder);
  std::optional<Remembered<PlaceLook>> look = look_at_place(dest, by);
  if (!look || !look->value.space.present) return status;
  status.present = true;
  status.total = look->value.space.total;
  status.free = look->value.space.free;
  status.exists = look->value.folder_exists;
  if (!status.exists) return status;
  status.used = used_size_by(folder, by);
  return status;
}

// The place's first backup: its oldest good backup that names the place. A record that names
// none may have gone anywhere, so none is taken for it.
const Run* first_backup(const std::vector<Run>& runs_here) {
  for (auto run = runs_here.rbegin(); run != runs_here.rend(); ++run) {
    if (run->ok && run->kind == RunKind::kBackup && run->place && !run->place->empty()) {
      return &*run;
    }
  }
  return nullptr;
}

// The bytes the good runs of the last 60 days would add in 30 days at their pace; 0 with fewer
// than two such runs or while they span less than half a day. A span of a day or less counts
// as a whole day, so that runs hours apart do not stand for a day's growth on their own. The
// place's first backup copied everything there was: no growth, so its bytes are left out.
double growth_forecast(const std::vector<Run>& runs_here, int64_t now) {
  std::vector<const Run*> good;
  for (const Run& run : runs_here) {
    if (run.ok && run.when >= now - kForecastWindowSeconds) good.push_back(&run);
  }
  if (good.size() < 2) return 0;
  int64_t span = good.front()->when - good.back()->when;
  if (span < kForecastLeastSpanSeconds) return 0;
  span = std::max(span, kDaySeconds);
  const Run* first = first_backup(runs_here);
  double added = 0;
  for (size_t i = 0; i + 1 < good.size(); ++i) {
    if (good[i] != first) added += static_cast<double>(good[i]->bytes_added);
  }
  return added / (static_cast<double>(span) / kDaySeconds) * kForecastDays;
}

std::vector<Warning> warnings_of(const Settings& settings, const std::optional<DestStatus>& dest,
                                 uint64_t c_total, uint64_t c_free, const std::vector<Run>& history,
                                 int64_t now, SystemKind system) {
  std::vector<Warning> warnings;
  if (settings.dest && dest) {
    const Dest& place = *settings.dest;
    if (!dest->present) {
      warnings.push_back({"drive_missing", dest_missing_message(place)});
    } else if (place.kind != PlaceKind::kCloud && dest->total != 0) {
      double forecast = growth_forecast(history, now);
      double free = static_cast<double>(dest->free);
      if (100.0 * free / static_cast<double>(dest->total) < kDriveLowPercent) {
        warnings.push_back(
            {"drive_low", place.label + " is almost full: " + size_text(dest->free) + " free of " +
                              size_text(dest->total) +
                              ". Plug in a bigger drive soon, or email Holvanta at " +
                              std::string(kSupportEmail) + "."});
      } else if (forecast > free) {
        warnings.push_back({"drive_fill_month", "At the rate your backups are growing, " +
                                                    place.label +
                                                    " fills up within about a month (" +
                                                    size_text(dest->free) + " free)."});
      }
    }
  }
  if (c_total != 0 &&
      (c_free < kSystemDriveLowBytes ||
       static_cast<double>(c_total) * kSystemDriveLowShare > static_cast<double>(c_free))) {
    warnings.push_back({"c_low", system_drive_low_text(system, size_text(c_free))});
  }
  if (!history.empty() && !history.front().ok) {
    warnings.push_back(
        {"last_failed", "The last backup did not finish: " + history.front().message});
  }
  // The data report's line on what the last backup left out reads the same record.
  if (auto missed = last_backup_misses(history)) {
    warnings.push_back({"files_missed", misses_text(*missed)});
  }
  return warnings;
}

// The record as history.json holds it: no unset keys, and a `seconds` that is not finite as 0
// (the reader refuses null).
Json run_or_null(const std::optional<Run>& run) {
  if (!run) return nullptr;
  Json value = to_json(*run);
  drop_unset_keys(*run, value);
  if (!std::isfinite(run->seconds)) value["seconds"] = 0.0;
  return value;
}

}  // namespace

HomeOverview build_overview() {
  // One wait for every volume the overview looks at, counted from now.
  const std::chrono::steady_clock::time_point by = page_deadline();
  HomeOverview o;
  o.settings = load_settings();
  // The system drive first: it answers at once, where the place may take the whole wait.
  if (auto room = disk_space_by(system_drive() + "\\", by)) {
    o.c_total = room->total;
    o.c_free = room->free;
  }
  if (o.settings.dest) o.dest = dest_status(*o.settings.dest, by);
  std::vector<Run> history = load_history();
  // Runs into another place tell nothing of this one: not that it is protected, nor how fast
  // it fills.
  if (o.settings.dest) {
    history = runs_into(std::move(history), backup_folder_path(*o.settings.dest), *o.settings.dest);
  }
  o.warnings = warnings_of(o.settings, o.dest, o.c_total, o.c_free, history, unix_now(),
                           platform::desktop().system());
  o.terms_version = current_terms().version;
  o.terms_needed = o.settings.terms_accepted < o.terms_version;
  o.pc = pc_facts();
  o.version = std::string(kAppVersion);
  o.update = read_update_status();
  if (!history.empty()) o.last = clone_run(history.front());
  for (const Run& run : history) {
    if (run.ok) {
      o.last_ok = clone_run(run);
      break;
    }
  }
  o.skip = skip_shown();
  return o;
}

std::string overview_reply(const HomeOverview& o) {
  Json warnings = Json::array();
  for (const Warning& w : o.warnings) warnings.push_back(to_json(w));
  Json reply = Json::object();
  reply["pc"] = to_json(o.pc);
  reply["version"] = o.version;
  reply["settings"] = to_json(o.settings);
  reply["dest"] = o.dest ? to_json(*o.dest) : Json(nullptr);
  reply["c_total"] = o.c_total;
  reply["c_free"] = o.c_free;
  reply["last"] = run_or_null(o.last);
  reply["last_ok"] = run_or_null(o.last_ok);
  reply["warnings"] = std::move(warnings);
  reply["skip"] = o.skip;
  reply["terms_needed"] = o.terms_needed;
  reply["terms_version"] = o.terms_version;
  reply["update"] = to_json(o.update);
  return dump_compact(reply);
}

}  // namespace hv
