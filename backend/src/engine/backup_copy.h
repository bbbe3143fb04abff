// The copying step of a backup: every new and changed file found by the scan goes into the
// backup folder through a file that takes its name only once whole (unnamed where the system
// makes such files, else a partial file), several files at a time.
// What comes out (notes, counts, the recent list, the text that stops the run) is what copying
// the files one after another in the scan's order would give.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/ahead_pool.h"
#include "engine/change_scan.h"
#include "engine/copy_workers.h"
#include "engine/file_outcome.h"
#include "engine/run_changes.h"
#include "jobs/app_state.h"
#include "platform/files.h"

namespace hv {

struct CopyStepResult {
  std::vector<std::string> notes;   // in the order of the copy list
  std::vector<std::string> copied;  // the relative paths of the first 500 files copied
  uint64_t files_new = 0;
  uint64_t files_changed = 0;
  uint64_t bytes_added = 0;
  // Files gone from the PC when their copy was to start: not copied, and no longer among the
  // PC's files. Their old copies stay for the next run to handle.
  uint64_t files_gone = 0;
  uint64_t bytes_gone = 0;  // their sizes as scanned
  // Files on the PC whose version now the backup lacks. Of them, the new files with no copy
  // made, which the backup lacks altogether, and their scanned sizes.
  uint64_t files_missed = 0;
  uint64_t files_without_copy = 0;
  uint64_t bytes_without_copy = 0;
  // The outcome that stops the run (a full drive, a drive gone; told as kStop): the one
  // of the earliest file in the copy list that met one. Nothing is handed out once a worker has
  // met it; files already being copied end without leaving a partial file. With it, the rest of
  // the result is empty.
  std::optional<FileOutcome> stop;
};

// Copies `files` into `folder`; a copy whose target is taken by a plain file moves that file
// into the older-copies set `set_name` first. Progress.done grows by the bytes of each block,
// and a failed file counts its scanned size in all; a file found gone takes its scanned size
// off Progress.total instead. Copies take their names a batch at a time once the drive holds
// them, flushed as often as its pace asks (batch_pace.h). Honours the pause before each file and
// after each block, and a stop asked of the job (ask_job_to_stop) as well: it stops the copying,
// each file within the block it is writing, and no copy takes its name once it was asked; what
// was written stays as a power cut leaves it. Runs on the calling thread and up to `workers` - 1
// more. The folders it makes take the bits `folder_modes` gives (see Files::create_dirs).
// Each copy that takes its name and each file moved aside is noted in `changes` when given, and
// so is a drive that may not show the copies' times as given.
CopyStepResult copy_into_backup(const std::string& folder, const CopyList& files,
                                const std::string& set_name, Locked<Progress>& progress,
                                size_t workers, const ThreadMaker& start = make_thread,
                                const platform::FolderModes& folder_modes = {},
                                RunChanges* changes = nullptr);

// Marks a file or folder unpinned so a cloud app may keep it online only, unless it is
// unpinned already or, with `unless_pinned`, pinned. Failures are ignored.
void mark_unpinned(const std::string& path, bool unless_pinned);

}  // namespace hv
