// The threads a copying step runs on: the backup's and the restore's files are copied by the
// same number of workers, started the same way.
#pragma once

#include <cstddef>
#include <functional>

#include "engine/ahead_pool.h"

namespace hv {

// As many copy workers as the machine has cores, but no more than this: beyond it a drive
// gains nothing and a USB stick loses.
inline constexpr size_t kMostCopyWorkers = 8;
size_t default_copy_workers();
// How many files ahead of its copy the folder a file is read from is opened, where it is the
// first file of its folder: the workers reach a folder together, and would otherwise all wait
// while one of them opens it. A backup makes the folders it copies into as far ahead, since
// there the others waited the longest; a restore makes them when reached. Sixty-four files
// ahead was a few percent faster than sixteen for small files on the system's disk.
inline constexpr size_t kOpenFoldersAhead = 8 * kMostCopyWorkers;

// Runs `work` on the calling thread and on up to `workers` - 1 more (never more threads than
// `jobs`, never fewer than one), and returns once every run of it has returned. A thread the
// system refuses is done without: those started do it all. What a run throws ends that run
// only; once every run has returned, it is rethrown here (the first, where several threw).
void run_copy_workers(size_t workers, size_t jobs, const ThreadMaker& start,
                      const std::function<void()>& work);

}  // namespace hv
