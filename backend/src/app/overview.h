// The home overview: everything the page's Home screen and header need in one reply, built
// afresh at every call from the settings, the history, the backup place, the system drive, the
// Terms of Use and the updater's state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/pc_facts.h"
#include "records/records.h"
#include "updates/update_status.h"
#include "util/json_record.h"

namespace hv {

// The program's version, from the build (the project version in CMakeLists.txt).
inline constexpr std::string_view kAppVersion = HV_VERSION;

// The backup place. Field order is the key order of the reply's "dest" object.
struct DestStatus {
  // The place answers: within the page's wait, or as its last look found it while the look
  // under way has not gone on for the machine's time limit for a volume.
  bool present = false;
  uint64_t total = 0;   // 0 when not present
  uint64_t free = 0;    // free to the user; 0 when not present
  std::string folder;   // the backup folder's full path, also when not present
  bool exists = false;  // present, and the backup folder is a folder
  // The backup folder's size when it exists, 0 when it does not; none (null) while it is not
  // known: still being measured, or the place stopped answering while it was.
  std::optional<uint64_t> used = 0;
  bool operator==(const DestStatus&) const = default;
};

template <>
struct JsonFields<DestStatus> {
  static constexpr std::string_view kName = "struct DestStatus";
  static constexpr auto kFields =
      std::make_tuple(field("present", &DestStatus::present), field("total", &DestStatus::total),
                      field("free", &DestStatus::free), field("folder", &DestStatus::folder),
                      field("exists", &DestStatus::exists), field("used", &DestStatus::used));
};

// A banner of the Home screen.
struct Warning {
  std::string kind;  // "drive_missing", "drive_low", "drive_fill_month", "c_low", "last_failed"
  std::string text;
  bool operator==(const Warning&) const = default;
};

template <>
struct JsonFields<Warning> {
  static constexpr std::string_view kName = "struct Warning";
  static constexpr auto kFields =
      std::make_tuple(field("kind", &Warning::kind), field("text", &Warning::text));
};

// Field order is the key order of the overview reply.
struct HomeOverview {
  PcFacts pc;
  std::string version;
  Settings settings;
  std::optional<DestStatus> dest;  // none without a backup place
  uint64_t c_total = 0;            // the system drive; 0 and 0 when unreadable
  uint64_t c_free = 0;
  // The newest history record, and the newest good one of any kind; with a backup place, of
  // the records that went into it (the forecast and the warnings read those alone too).
  std::optional<Run> last;
  std::optional<Run> last_ok;
  std::vector<Warning> warnings;
  std::vector<std::string> skip;  // what is never backed up, as the user reads it
  bool terms_needed = false;
  uint32_t terms_version = 0;
  UpdateStatus update;
  bool operator==(const HomeOverview&) const = default;
};

// The overview of this moment. Never fails: what cannot be read takes its fallback. Waits on
// the volumes (the backup place, which it may connect as a network share and at most every
// 300 s measures the backup folder of, and the system drive) for the page's wait at most
// (page_wait.h), and shows past it what they told last; run it off the command thread.
HomeOverview build_overview();

// The overview command's reply: compact JSON with every key in record order, history records
// written as history.json holds them and text that is not UTF-8 carrying U+FFFD.
std::string overview_reply(const HomeOverview& overview);

}  // namespace hv
