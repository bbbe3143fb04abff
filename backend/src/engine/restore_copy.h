// The copying step of a restore: each file of the restored item goes into the new folder through
// a file that takes its name only once whole and never in place of anything, several files at a
// time. What comes out (the notes and their order, the counts, the text that stops the run) is
// what restoring the files one after another in the list's order gives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/ahead_pool.h"
#include "jobs/app_state.h"
#include "platform/files.h"

namespace hv {

struct FileToRestore {
  std::string source;  // in the backup
  std::string target;  // below the new folder
  uint64_t size = 0;
};

inline constexpr size_t kRestoreNotesLimit = 200;

struct RestoreStepResult {
  uint64_t files = 0;  // restored
  uint64_t bytes = 0;
  // The first kRestoreNotesLimit notes about files not restored, in the list's order.
  std::vector<std::string> notes;
  // The text that stops the run: the outcome of the earliest file in the list that met one.
  // The files before it are restored or noted as they would be one after another; once it is
  // met no file after it is begun, and those being copied end leaving nothing (one a worker
  // finished before stays). The notes then cover the files before it.
  std::optional<std::string> stop;
};

// Restores `files`, read from the backup folder `backup`, to their targets below the new folder
// `dest`. Progress.done grows by each block copied. A file whose name is taken where it goes
// (also by a name differing only in letter case, by full case folding, where the folder does
// not tell them apart) is a note and leaves nothing behind; nothing that stands on the PC is
// emptied, replaced or removed. The pause holds each file after its block, and while it lasts
// no file is begun beside one being copied. A stop asked of the job (ask_job_to_stop) begins no
// further file and stops the restore with its text. Runs on the calling thread and up to
// `workers` - 1 more; blocks until all have ended. The folders it makes take the bits
// `folder_modes` gives (see Files::create_dirs).
RestoreStepResult restore_files(const std::vector<FileToRestore>& files, const std::string& dest,
                                const std::string& backup, Locked<Progress>& progress,
                                size_t workers, const ThreadMaker& start = make_thread,
                                const platform::FolderModes& folder_modes = {});

}  // namespace hv
