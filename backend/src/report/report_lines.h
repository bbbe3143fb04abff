// What the sections of the data report share while it is built: what every step reads once,
// whether a folder is in the backup, and how a line says so.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/records.h"
#include "report/report.h"
#include "report/report_build.h"
#include "sources/backup_sources.h"
#include "sources/known_folders.h"

namespace hv {

// What every step reads once, at the start of the build.
struct ReportInputs {
  Settings settings;
  std::vector<std::string> picked;    // every "in the backup" test is made against this
  std::vector<std::string> programs;  // lower-case names of the running programs
  std::vector<PcFolder> known;
  std::vector<Source> sources;  // where each picked folder lands in the backup folder
  std::string backup_folder;    // the current place's; empty without a place
  std::vector<Run> runs_here;   // the history records of the current place, newest first
  bool backed_up = false;       // a finished backup went into it
  bool place_present = false;   // the place can be reached now
};

// A folder is in the backup once picked and copied by a finished backup of the current place;
// picked and not copied yet, the next backup copies it. While the place cannot be reached,
// whether its copy is there cannot be told.
enum class InBackup { kNo, kNotYet, kYes, kUnknown };

// Whether the folder `path`, picked or not, is in the backup. Its copy folder is looked for
// on the place: a folder picked since the last backup has none yet.
InBackup in_backup_state(const ReportInputs& in, bool picked, const std::string& path);
// The same for `path` picked as the settings pick it.
InBackup in_backup_state(const ReportInputs& in, const std::string& path);

// "ok" for what is in the backup with nothing to mend; "info" for what the next backup
// copies and what cannot be told now; "warn" for what needs the user.
std::string line_kind(InBackup state, bool trouble = false);

// "Yes", "Not yet", "Can't tell now" or "No".
std::string in_backup_fact(InBackup state);

// The line's text and action for what it says of the backup; a text set already stays.
ReportLine with_backup_state(ReportLine line, InBackup state, const std::string& path,
                             const char* not_in_text = nullptr);

int64_t mono_ms();

// folder_stats of `path` within the time a folder of the PC is given.
FolderStats walk_stats(const std::string& path);

// "1,234 files · 5.6 MB".
std::string count_and_size(uint64_t files, uint64_t bytes);

}  // namespace hv
