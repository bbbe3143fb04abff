/*
 * Checks the sentence that tells of files the last backup could not copy, by passing run lists to
 * last_backup_misses and any result on to misses_text.
 */
#include "report/backup_misses.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace hv {
namespace {

// Builds a run with just the fields these cases vary; the rest keep their defaults.
hv::Run run(bool ok, uint64_t files, uint64_t folders, RunKind kind = RunKind::kBackup) {
  hv::Run r;
  r.ok = ok;
  r.kind = kind;
  r.missed_files = files;
  r.missed_folders = folders;
  return r;
}

// The newest PC backup alone tells what is missing; a phone copy after it changes nothing, and
// a backup that failed says it did not finish instead.
TEST(BackupMisses, TheNewestBackupTells) {
  // The runs go from newest to oldest: in "all copied" the older run's 3 misses stay untold
  // because the newer one had none. A count of zero drops its part of the sentence, and 1 takes
  // the singular.
  const struct {
    const char* what;
    std::vector<hv::Run> runs;
    std::optional<std::string> text;
  } cases[] = {
      {"no runs", {}, std::nullopt},
      {"all copied", {run(true, 0, 0), run(true, 3, 0)}, std::nullopt},
      {"one file",
       {run(true, 1, 0)},
       "The last backup could not copy 1 file. History lists which, and why."},
      {"files and a folder",
       {run(true, 1'200, 1)},
       "The last backup could not copy 1,200 files and 1 folder. History lists which, and why."},
      {"folders only",
       {run(true, 0, 2)},
       "The last backup could not copy 2 folders. History lists which, and why."},
      {"a phone copy since",
       {run(true, 0, 0, RunKind::kPhone), run(true, 2, 0)},
       "The last backup could not copy 2 files. History lists which, and why."},
      {"the newest backup failed", {run(false, 0, 0), run(true, 2, 0)}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<BackupMisses> misses = last_backup_misses(c.runs);
    EXPECT_EQ(misses ? std::optional<std::string>(misses_text(*misses)) : std::nullopt, c.text);
  }
}

}  // namespace
}  // namespace hv
