/*
 * Finds the first backup in a newest-first history and puts its missed counts into words. Records
 * of other kinds are passed over. A failed newest backup gives nothing; the search does not fall
 * back to an older one that finished.
 */
#include "report/backup_misses.h"

#include <algorithm>

#include "records/size_texts.h"

namespace hv {
namespace {

std::string counted(uint64_t n, const char* one, const char* many) {
  return thousands_text(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::optional<BackupMisses> last_backup_misses(const std::vector<Run>& runs_here) {
  auto backup =
      std::ranges::find_if(runs_here, [](const Run& run) { return run.kind == RunKind::kBackup; });
  if (backup == runs_here.end() || !backup->ok) return std::nullopt;
  if (backup->missed_files == 0 && backup->missed_folders == 0) return std::nullopt;
  return BackupMisses{backup->missed_files, backup->missed_folders};
}

std::string misses_count_text(const BackupMisses& misses) {
  std::string what;
  // A zero count drops out together with the "and": 0 files and 3 folders give "3 folders".
  if (misses.files != 0) what = counted(misses.files, "file", "files");
  if (misses.folders != 0) {
    if (!what.empty()) what += " and ";
    what += counted(misses.folders, "folder", "folders");
  }
  return what;
}

std::string misses_text(const BackupMisses& misses) {
  return "The last backup could not copy " + misses_count_text(misses) +
         ". History lists which, and why.";
}

}  // namespace hv
