// Building the data report: one walk per folder of the PC, the backup place with an estimate of
// the next backup, and the lines of each section in a fixed order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.h"
#include "report/report.h"

namespace hv {

inline constexpr int64_t kFolderWalkMs = 20'000;
inline constexpr int64_t kPhotoFolderWalkMs = 10'000;

// What a walk of one folder counted.
struct FolderStats {
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t online_files = 0;  // files kept only online (the cloud drive's placeholders)
  uint64_t online_bytes = 0;
  int64_t newest = 0;      // newest last-write time, Unix seconds; 0 when none
  bool not_found = false;  // the path is not a folder; every count is then 0
  bool operator==(const FolderStats&) const = default;
};

// The files under `path` as a backup of it would see them: links and junctions are not
// entered, the shared skip rules apply, and with `ext` only files named "*.{ext}" count. Stops
// between folders once the monotonic clock passes `deadline_ms`, keeping the counts so far; a
// folder or entry that cannot be read, or whose listing does not come within the page's wait,
// counts as nothing. Never fails.
FolderStats folder_stats(std::string_view path, std::optional<std::string_view> ext,
                         int64_t deadline_ms);

// One phone as the phones section reads it.
struct ReportPhone {
  std::string key;
  std::string name;
  OpenEnum<PhoneKind> kind;
  std::string state;  // "ready", "needs_ok", "not_sharing" or "away"
  bool on = false;    // its photos are copied by itself
  int64_t last_ok = 0;
  std::string folder;
  PhoneRun last;
};

// Where the phone list plugs into the report.
using PhoneLister = std::function<std::vector<ReportPhone>()>;

// The phone list while phones are not looked for: none.
std::vector<ReportPhone> no_phones();

// The whole report, read afresh. With `running` (a backup, restore or phone copy runs) the
// estimate of the next backup is left out. The estimate's scan never deletes anything in the
// backup folder. Never fails: what cannot be read is left out. Blocks for as long as the walks
// take; any thread may call it, several at once.
Report build_report(bool running, const PhoneLister& list_phones = no_phones);

}  // namespace hv
