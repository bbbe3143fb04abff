// Bringing the search index up to date after a backup run from what the run changed, so the first
// search after a run answers at once and finds everything the run did, without a walk of the whole
// backup.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/search_index.h"
#include "sources/backup_sources.h"

namespace hv {

// Where a run changed the backup folder: the places to read again.
struct RunChanges {
  // Folders of the current copy (relative, "" the top) into which the run copied files or from
  // which it moved or removed them.
  std::vector<std::string> folders;
  // Folders of the current copy (relative) anywhere below which files may have changed.
  std::vector<std::string> trees;
  // The set of older copies the run moved copies into; it need not exist.
  std::string set_path;
};

// `old` as a build would make it now, when nothing but `changes` and removed sets of older copies
// set it apart from the backup folder: the changed folders and the run's set are read again, the
// copies of sets no longer there are left out and the rest is taken from `old`. The entries keep
// `old`'s order, files new to it follow; `built_ms` stays `old`'s, so the index is still built
// afresh within the hour. Null when a set `old` never saw is there besides the run's: only a
// build can tell what it holds. Reads the disk; blocks; any thread.
std::shared_ptr<const SearchIndex> index_after_run(const SearchIndex& old,
                                                   std::vector<Source> sources,
                                                   const RunChanges& changes);

// Puts the index of `folder` after a run into the cache in the place of the one before, so no
// search meets an empty cache. The index before is the cached one, or one with nothing in it when
// the run made the folder. False, with the cache left as it was, when that cannot be done: no
// index is cached (none is built here, so a run never waits for a walk of the whole backup), the
// cache was cleared meanwhile, the place cannot be reached, or index_after_run gives none. For the
// run's thread, once its changes are made.
bool keep_search_index_current(const std::string& folder, std::vector<Source> sources,
                               const RunChanges& changes, bool folder_was_new);

}  // namespace hv
