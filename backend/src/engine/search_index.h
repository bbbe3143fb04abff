// The search index: every file of the backup folder's current copy and of each set of older copies,
// merged by relative path so each file is listed once with all its copies. Built on demand, kept in
// one process-wide cache for up to an hour, and searched by file name.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/text_arena.h"
#include "platform/files.h"
#include "sources/backup_sources.h"
#include "util/result.h"

namespace hv {

// An index older than this many whole seconds is built again.
inline constexpr int64_t kIndexMaxAgeSeconds = 3599;
// The most hits find_files turns into FileHits.
inline constexpr size_t kMaxFileHits = 40;

// One copy of a file.
struct IndexVersion {
  std::string path;      // the copy's full path
  int64_t when = 0;      // 0 for the current copy, else its set's time (Unix seconds)
  uint64_t size = 0;     // as the folder listing gives it
  int64_t modified = 0;  // last-write time, whole Unix seconds (0 before 1970)
  bool operator==(const IndexVersion&) const = default;
};

// One file with all its copies, as a plain record.
struct IndexEntry {
  // The relative path inside the backup folder, in the letter case of the first copy met.
  std::string rel;
  std::string key;                     // rel lower-cased (full Unicode); unique within an index
  std::vector<IndexVersion> versions;  // the current copy first, then sets newest first
  size_t name_start = 0;               // where the file name begins in key
  bool in_latest = false;              // has a copy in the current copy
  bool operator==(const IndexEntry&) const = default;
};

// A built index. Never changed after the build, so any thread may read it without a lock. Each
// folder is kept once, as it is and lower-cased, and each file by its folder's number and its name,
// so an index costs little more than its file names; keys and paths are put together on demand.
// Names and folders are also kept in their search form (search_form), in which they are compared
// with a query; that is the lower-cased text itself for plain ASCII names, so it costs nothing
// there.
class SearchIndex {
 public:
  const std::string& folder() const { return folder_; }
  const std::vector<Source>& sources() const { return sources_; }
  // The monotonic time (ms) the build finished.
  int64_t built_ms() const { return built_ms_; }

  // Entries are numbered in the order the build first met each file.
  size_t size() const { return name_forms_.size(); }
  // The lower-cased rel: dir_key(i), "\" unless that is empty, name_key(i).
  std::string key(size_t i) const;
  size_t key_size(size_t i) const;
  // The lower-cased file name: key(i) after its last "\".
  std::string_view name_key(size_t i) const {
    return (dir_[i] & kOwnKeyBit) ? own_key(i) : name_forms_[i];
  }
  size_t name_start(size_t i) const { return key_size(i) - name_key(i).size(); }
  // The lower-cased folder of the rel ("" at the top), and its number among the folder keys.
  uint32_t dir_key_id(size_t i) const { return dir_key_of_[dir_[i] & kDirMask]; }
  std::string_view dir_key(size_t i) const { return dir_keys_[dir_key_id(i)]; }
  size_t dir_key_count() const { return dir_keys_.size(); }
  bool in_latest(size_t i) const { return (dir_[i] & kInLatestBit) != 0; }

  // The search forms of the file name, of folder key number d, and of the whole rel.
  std::string_view name_form(size_t i) const { return name_forms_[i]; }
  std::string_view dir_form(size_t d) const {
    std::string_view form = dir_forms_[d];
    return form.empty() ? dir_keys_[d] : form;
  }
  std::string key_form(size_t i) const;
  std::string rel(size_t i) const;
  size_t version_count(size_t i) const { return first_version_[i + 1] - first_version_[i]; }
  IndexVersion version(size_t i, size_t k) const;
  // The last-write time of the entry's first version.
  int64_t first_modified(size_t i) const { return modified_of(versions_[first_version_[i]]); }
  IndexEntry entry(size_t i) const;
  // Where copy k of entry i lies: its root (0 the current copy, else a set, numbered as
  // root_path gives them) and its relative path there, which differs from rel(i) in letter case
  // only.
  uint32_t version_root(size_t i, size_t k) const {
    return root_of(versions_[first_version_[i] + k]);
  }
  std::string version_rel(size_t i, size_t k) const;
  uint64_t version_size(size_t i, size_t k) const { return versions_[first_version_[i] + k].size; }
  int64_t version_modified(size_t i, size_t k) const {
    return modified_of(versions_[first_version_[i] + k]);
  }
  size_t root_count() const { return roots_.size(); }
  const std::string& root_path(uint32_t r) const { return roots_[r].path; }
  // The time of root r's set of older copies (Unix seconds; 0 for the current copy).
  int64_t root_when(uint32_t r) const { return roots_[r].when; }
  // How many entries have a copy in the current copy.
  uint64_t latest_count() const { return latest_count_; }

  // The file names in search form, block by block in entry order: what a fast scan needs.
  const TextList& name_forms() const { return name_forms_; }

  // Bytes of memory the index holds.
  size_t memory_bytes() const;

 private:
  friend class IndexBuilder;
  static constexpr uint32_t kInLatestBit = 0x80000000;
  static constexpr uint32_t kOwnKeyBit = 0x40000000;  // the name key is in own_keys_
  static constexpr uint32_t kDirMask = 0x3FFFFFFF;

  struct Root {
    int64_t when = 0;
    std::string path;
  };
  // The last-write time (whole seconds, 0 up to 2^41, which holds every file time) in the high
  // bits of `packed`, then the root (into roots_, 0 for the current copy), then whether the copy
  // has a rel of its own in own_rels_ (its letter case differs from the entry's).
  struct Version {
    uint64_t size = 0;
    uint64_t packed = 0;
  };
  static constexpr int kRootBits = 22;
  static int64_t modified_of(const Version& v) { return static_cast<int64_t>(v.packed >> 23); }
  static uint32_t root_of(const Version& v) {
    return static_cast<uint32_t>(v.packed >> 1) & ((1u << kRootBits) - 1);
  }

  std::string folder_;
  std::vector<Source> sources_;
  int64_t built_ms_ = 0;
  std::vector<Root> roots_;

  std::string_view own_key(size_t i) const;

  TextList name_forms_;  // each entry's file name in search form
  // The lower-cased file names that differ from their search form, by entry number, ascending.
  std::vector<uint32_t> own_key_entries_;
  TextList own_keys_;
  TextList own_names_;                   // its name in its own case; empty when that is name_key's
  std::vector<uint32_t> dir_;            // the rel's folder (into dirs_), with the two bits above
  TextList dirs_;                        // the folders in their own case; 0 is the top
  std::vector<uint32_t> dir_key_of_;     // for each of dirs_, its lower-cased form in dir_keys_
  TextList dir_keys_;                    // the folders lower-cased, each once; 0 is the top
  TextList dir_forms_;                   // their search forms; empty when that is the key itself
  std::vector<uint32_t> first_version_;  // one more than there are entries
  std::vector<Version> versions_;
  std::vector<std::pair<uint32_t, std::string>> own_rels_;  // by version number, ascending
  uint64_t latest_count_ = 0;
};

// Calls `visit` for each folder under `root` (and the root) with its relative path below the
// root and its files with their listing metadata (type, size and last-write time; attributes
// only the system keeps, such as hidden, are not read), which `visit` may take. Depth first: a
// folder's files in listing order, then its folders, the last one found first. Folder links
// are reported as files, never entered. Partial copies are left out, and at the top level so
// is every entry named `skip_top` (A-Z compared without case). A folder that cannot be listed
// is passed over with a line in the log.
void walk_files(std::string_view root, std::optional<std::string_view> skip_top,
                const std::function<void(std::string_view rel_dir,
                                         std::vector<platform::FileInfo>& files)>& visit);

// The files of folder `rel_dir` under `root` that walk_files would give for it; none where it
// cannot be listed. Reads the disk; any thread.
std::vector<platform::FileInfo> listed_files(std::string_view root, std::string_view rel_dir,
                                             std::optional<std::string_view> skip_top);

// Calls `visit` once with the files of folder `rel_dir` under `root` that walk_files would give
// for it, unless there are none or it cannot be listed.
void list_files(std::string_view root, std::string_view rel_dir,
                std::optional<std::string_view> skip_top,
                const std::function<void(std::string_view rel_dir,
                                         std::vector<platform::FileInfo>& files)>& visit);

// Builds the index of `backup_folder` from the current copy and its sets of older copies, with
// `sources` kept to tell where each file was on the PC. Reads the disk; never fails.
std::shared_ptr<const SearchIndex> build_search_index(std::string_view backup_folder,
                                                      std::vector<Source> sources);

// The index of the current backup folder: the cached one while it is for the same folder and at
// most an hour old, else a new build on this thread (which takes as long as walking the whole
// backup). Calls are served one at a time. An index of a call that read the settings before a
// clear_search_index() is returned but not kept. The error is backup_folder()'s text. For the
// one background build (ask_for_index_build) and for tests: what the page asks never waits for a
// build.
Result<std::shared_ptr<const SearchIndex>> search_index();

// One background build: search_index(), its answer dropped. Nothing is built when the place is
// missing or a fresh index is cached. Blocks for the build.
void build_search_index_ahead();

// Asks for build_search_index_ahead() in the background and returns at once. At most one build
// runs at a time: one asked for while it runs is run once after it, however often it was asked
// for, so asking never holds a thread. Any thread.
void ask_for_index_build();

// Start-up: asks for a build now and after every job that copies into the backup folder
// (set_after_copy_job), so the first search after either finds the index built; the job's
// thread only asks.
void keep_search_index_built();

// The index of the current backup folder as it is at hand, without waiting for a build: the
// cached one while it is for that folder (one older than an hour is built again in the
// background and serves until then), else null while a build is asked for. The place is waited
// for no longer than backup_folder_for_page() waits: a place that has not answered by then is
// served by the index last built of its backup folder, else it is not there. The error is
// backup_folder()'s text. Any thread.
Result<std::shared_ptr<const SearchIndex>> search_index_at_hand();

// How ask_for_index_build() starts its build: a thread of its own unless a test sets another
// way. Forgets the build under way, if any. Returns the way it replaces.
using IndexBuildStarter = std::function<void(std::function<void()> build)>;
IndexBuildStarter set_index_build_starter(IndexBuildStarter start);

// Blocks until no build asked for in the background runs, the one asked for after it included,
// or `limit` has passed (false then): what ends the machine the builds walk (a test's) waits
// for them first.
bool wait_for_index_builds(std::chrono::milliseconds limit);

// One copy of a found file, as the page receives it.
struct HitVersion {
  std::string path;
  int64_t when = 0;
  uint64_t size = 0;
  int64_t modified = 0;
  bool current = false;  // when is 0
  bool operator==(const HitVersion&) const = default;
};

// A found file, as the page receives it.
struct FileHit {
  std::string name;    // the file name
  std::string path;    // its relative path inside the backup
  std::string folder;  // where it was on the PC, else its folder in the backup
  bool in_latest = false;
  std::vector<HitVersion> versions;
  bool operator==(const FileHit&) const = default;
};

FileHit file_hit(const SearchIndex& index, size_t entry);

// Writes `key` into `object` with the hits as an array of objects, keys in field order.
void write_file_hits(nlohmann::ordered_json& object, std::string_view key,
                     const std::vector<FileHit>& hits);

// The hits of a query: the first `limit` entries in rank order, and how many matched.
struct SearchResult {
  std::vector<size_t> entries;
  uint64_t total = 0;
};

// Matches every word of `query` against the entries' paths, at least one of them in the file name,
// query and paths in search form (search_form: as shown, without regard to case and accents), and
// ranks the hits: the name is the query (with or without its extension), the name begins with the
// first word, every word in the name, some words only in the folder; then files of the current
// copy first, then newer first, then index order.
// Indexes of more than `entries_per_thread` entries a thread are searched on a few threads, with
// the same result.
inline constexpr size_t kEntriesPerSearchThread = 100'000;
SearchResult search_files(const SearchIndex& index, std::string_view query, size_t limit,
                          size_t entries_per_thread = kEntriesPerSearchThread);

// The find_files command: {"files": the first 40 hits, "total": how many matched, "complete":
// whether the answer holds every file of the backup}, or the text of backup_folder(). Never waits
// for a build: while no index is at hand the answer is empty and not complete. Runs on a blocking
// worker.
Result<nlohmann::ordered_json> find_files(std::string_view query);

}  // namespace hv
