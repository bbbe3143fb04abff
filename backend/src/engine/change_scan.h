// The change scan: compares each backed-up folder with its current copy in the backup folder,
// from listings and metadata alone, and tells what a backup has to copy and move.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ahead_pool.h"
#include "engine/copy_list.h"
#include "engine/kept_files.h"
#include "engine/kept_folders.h"
#include "jobs/app_state.h"
#include "sources/backup_sources.h"

namespace hv {

struct SourceStat {
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t to_copy = 0;
  uint64_t online_only = 0;
  uint64_t online_only_bytes = 0;
  uint64_t left_out = 0;  // online-only, never copied, not fetched because fetching is off
  bool not_found = false;
};

struct ScanResult {
  CopyList to_copy;
  // Relative paths of copies whose file is gone, and of empty copy folders whose folder is.
  std::vector<std::string> missing;
  // Relative paths of the empty PC folders, which the backup makes, as no file copy does: the
  // backup may lack one, or lose it when the copies of its gone files move out.
  std::vector<std::string> folders_to_make;
  // The PC's folders whose copies are to keep their permission bits and times, parents first:
  // each whose copy is missing or differs in them, or that the run changes.
  std::vector<KeptFolder> folders_kept;
  // The copies that stay as they are but for their bits, which differ from their files'.
  std::vector<KeptFile> files_kept;
  std::vector<SourceStat> per_source;
  std::vector<std::string> problems;
  // Left out for trouble rather than by a rule, each with its problem: folders that could not
  // be read, and files and folders the backup cannot hold beside a twin differing in case.
  uint64_t missed_files = 0;
  uint64_t missed_folders = 0;
  uint64_t needed_bytes = 0;
  uint64_t new_files = 0;
  uint64_t changed_files = 0;
  uint64_t total_files = 0;
  uint64_t total_bytes = 0;
  uint64_t fetch_files = 0;
  uint64_t fetch_bytes = 0;
  // A PC folder's copy is named otherwise than the folder (in letter case): the copies go into
  // it under its own name, which the relative paths above do not tell.
  bool folders_named_otherwise = false;
};

// Scans every Source against the backup folder. Never fails: trouble becomes a problem text
// or is passed over. Sets only Progress.title. With `delete_partials`, leftover partial copies
// in the backup are deleted (the backup run); the data report's estimate leaves them. Folders
// are listed ahead on threads made with `start`; when the system refuses them, each folder is
// listed when the walk reaches it.
ScanResult scan_changes(std::string_view backup_folder, const std::vector<Source>& sources,
                        bool cloud_fetch, Locked<Progress>& progress, bool delete_partials = true,
                        const ThreadMaker& start = make_thread);

}  // namespace hv
