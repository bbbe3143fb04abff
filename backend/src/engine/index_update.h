// Bringing the search index up to date after a run from what the run changed, so the first search
// after a run finds everything it did without a walk of the whole backup. A backup's run hands its
// changes on as its job ends, and the index is made from them after it, off the job's path.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/copy_list.h"
#include "engine/run_changes.h"
#include "engine/search_index.h"
#include "sources/backup_sources.h"

namespace hv {

// One change a run made to the files of a backup folder.
struct FileChange {
  enum class Kind { kCopied, kMoved, kRemoved };
  Kind kind = Kind::kCopied;
  std::string rel;       // the file's place in the current copy
  std::string to;        // kMoved: its place in the set of older copies the run moved it into
  uint64_t size = 0;     // kCopied: the copy's size
  int64_t modified = 0;  // kCopied: its last-write time in whole Unix seconds (0 before 1970)
};

// Gives `take` a run's changes in the order it made them; each call gives the same changes.
using ChangeFeed = std::function<void(const std::function<void(const FileChange&)>& take)>;

// The sets of older copies a run changed: the one it moved copies into ("" for none) and those it
// removed whole.
struct SetChanges {
  std::string run_set;
  std::vector<std::string> removed;
};

// `old` as a build would make it after a run that changed nothing but `changes` and `sets`,
// entries compared by their files and copies (their order is old's, files new to it after). Works
// in memory only. Null where the changes do not tell: a copy moved or replaced that `old` cannot
// tell apart from a twin differing only in letter case, two copies of one file in one root whose
// order only a walk tells, or more sets than an index holds. `built_ms` stays `old`'s, so the
// index is still built afresh within the hour.
std::shared_ptr<const SearchIndex> index_after_changes(const SearchIndex& old,
                                                       std::vector<Source> sources,
                                                       const ChangeFeed& changes,
                                                       const SetChanges& sets);

// Puts the index of `folder` with the trees `trees` (folders of the current copy, relative) read
// again into the cache in the place of the one before, so no search meets an empty cache; the
// index before is the cached one, or one with nothing in it when the job made the folder. False,
// with the cache left as it was, when that cannot be done: no index is cached (none is built here),
// the cache was cleared meanwhile, or index_after_changes gives none. Reads the trees; for a job's
// thread, once its changes are made.
bool keep_search_index_current(const std::string& folder, std::vector<Source> sources,
                               const std::vector<std::string>& trees, bool folder_was_new);

// What a finished backup run hands on for the index of its backup folder.
struct RunForIndex {
  std::string folder;
  std::vector<Source> sources;
  CopyList copies;  // the run's copy list, by which `changes` numbers its copies
  std::unique_ptr<RunChanges> changes;
  std::string run_set;          // the path of the run's set of older copies
  bool folder_was_new = false;  // the run made the folder, or found it empty
  // The monotonic time (ms) the run began to change the folder: an index built after it may hold
  // part of what the run did, and is not brought up to date from it.
  int64_t changes_from_ms = 0;
};

// Hands the run's changes on to bring the index of its folder up to date once the job has ended,
// from the cached index, from the one an earlier run's changes are still being brought into, or
// from none when the run made the folder. The cache is emptied meanwhile and tells that an index
// is on its way (CacheSlot::await_value), so a request neither finds the index before the run nor
// builds one of its own. False, with the cache emptied so the next request builds, when the
// changes do not tell the index: no index to bring up to date, or the run lost track of what it
// did. Returns at once; for the run's thread, as its job ends.
bool hand_on_index_after_run(RunForIndex run);

// How the index after a run is made once handed on: on a thread of its own unless a test sets
// another way. Returns the way it replaces.
using IndexUpdateRunner = std::function<void(std::function<void()> work)>;
IndexUpdateRunner set_index_update_runner(IndexUpdateRunner run);

}  // namespace hv
