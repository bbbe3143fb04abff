// What the newest backup into a place left out for trouble: the one record that Home's heading
// and the data report both tell from, so the two never disagree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/records.h"

namespace hv {

// Files and folders a finished backup could not copy; never both 0.
struct BackupMisses {
  uint64_t files = 0;
  uint64_t folders = 0;
  bool operator==(const BackupMisses&) const = default;
};

// Of `runs_here`, the history records of one place newest first (records/history.h
// runs_into): what the newest PC backup among them left out. Nothing when there is no such
// backup, when it did not finish (the failure says more than its counts) or when it left
// nothing out. Pure.
std::optional<BackupMisses> last_backup_misses(const std::vector<Run>& runs_here);

// "2 files and 1 folder".
std::string misses_count_text(const BackupMisses& misses);

// "The last backup could not copy 2 files and 1 folder. History lists which, and why."
std::string misses_text(const BackupMisses& misses);

}  // namespace hv
