#include "engine/search_index.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "caches/caches.h"
#include "engine/file_time.h"
#include "engine/index_builder.h"
#include "engine/older_copies.h"
#include "engine/page_wait.h"
#include "jobs/job_control.h"
#include "places/place_checks.h"
#include "places/skip_rules.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "records/settings_file.h"
#include "util/hand_off.h"
#include "util/log.h"
#include "util/search_text.h"
#include "util/unicode.h"
#include "util/win_path.h"

namespace hv {
namespace {

// A relative path: `name` in `dir`, or `name` alone at the top.
std::string joined(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  if (!dir.empty()) {
    out += dir;
    out += '\\';
  }
  out += name;
  return out;
}

}  // namespace

std::string SearchIndex::key(size_t i) const {
  std::string_view dir = dir_key(i);
  std::string out;
  out.reserve(key_size(i));
  if (!dir.empty()) {
    out += dir;
    out += '\\';
  }
  out += name_key(i);
  return out;
}

size_t SearchIndex::key_size(size_t i) const {
  size_t dir = dir_key(i).size();
  return (dir == 0 ? 0 : dir + 1) + name_key(i).size();
}

std::string SearchIndex::key_form(size_t i) const {
  return joined(dir_form(dir_key_id(i)), name_form(i));
}

std::string_view SearchIndex::own_key(size_t i) const {
  auto at = std::lower_bound(own_key_entries_.begin(), own_key_entries_.end(), i);
  return own_keys_[static_cast<size_t>(at - own_key_entries_.begin())];
}

std::string SearchIndex::rel(size_t i) const {
  std::string_view name = own_names_[i];
  return joined(dirs_[dir_[i] & kDirMask], name.empty() ? name_key(i) : name);
}

std::string SearchIndex::version_rel(size_t i, size_t k) const {
  size_t at = first_version_[i] + k;
  if (!(versions_[at].packed & 1)) return rel(i);
  auto own = std::lower_bound(own_rels_.begin(), own_rels_.end(), at,
                              [](const auto& o, size_t place) { return o.first < place; });
  return own->second;
}

IndexVersion SearchIndex::version(size_t i, size_t k) const {
  const Version& v = versions_[first_version_[i] + k];
  const Root& root = roots_[root_of(v)];
  return {join_path(root.path, version_rel(i, k)), root.when, v.size, modified_of(v)};
}

IndexEntry SearchIndex::entry(size_t i) const {
  IndexEntry e;
  e.rel = rel(i);
  e.key = key(i);
  for (size_t k = 0; k < version_count(i); ++k) e.versions.push_back(version(i, k));
  e.name_start = name_start(i);
  e.in_latest = in_latest(i);
  return e;
}

size_t SearchIndex::memory_bytes() const {
  auto bytes = [](const auto& v) { return v.capacity() * sizeof(v[0]); };
  size_t n = sizeof(*this) + folder_.capacity();
  for (const Root& r : roots_) n += sizeof(r) + r.path.capacity();
  for (const auto& [place, rel] : own_rels_) n += sizeof(place) + sizeof(rel) + rel.capacity();
  for (const TextList* t :
       {&name_forms_, &own_keys_, &own_names_, &dirs_, &dir_keys_, &dir_forms_}) {
    n += t->memory_bytes();
  }
  n += bytes(dir_) + bytes(dir_key_of_) + bytes(own_key_entries_) + bytes(first_version_) +
       bytes(versions_);
  return n;
}

namespace {

// Equal root and equal components, letter case included.
bool same_components(std::string_view a, std::string_view b) {
  return path_root(a) == path_root(b) && path_components(a) == path_components(b);
}

// Never destroyed, like the builds below: a build's thread may still hold it while the process
// exits.
std::mutex& build_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

}  // namespace

namespace {

// Keeps the files of a folder's listing that the index holds: folder links count as files,
// partial copies and, at the top, `skip_top` are left out.
void keep_indexed(std::vector<platform::FileInfo>& entries, bool top,
                  std::optional<std::string_view> skip_top) {
  std::erase_if(entries, [&](const platform::FileInfo& e) {
    return (e.is_dir() && !e.is_link()) || is_own_file(e.name) ||
           (top && skip_top && equals_ascii_ci(e.name, *skip_top));
  });
}

}  // namespace

void list_files(std::string_view root, std::string_view rel_dir,
                std::optional<std::string_view> skip_top,
                const std::function<void(std::string_view rel_dir,
                                         std::vector<platform::FileInfo>& files)>& visit) {
  std::vector<platform::FileInfo> files = listed_files(root, rel_dir, skip_top);
  if (!files.empty()) visit(rel_dir, files);
}

std::vector<platform::FileInfo> listed_files(std::string_view root, std::string_view rel_dir,
                                             std::optional<std::string_view> skip_top) {
  auto entries = platform::files().list_dir(join_path(root, rel_dir), false);
  if (!entries) return {};
  keep_indexed(*entries, rel_dir.empty(), skip_top);
  return std::move(*entries);
}

void walk_files(std::string_view root, std::optional<std::string_view> skip_top,
                const std::function<void(std::string_view rel_dir,
                                         std::vector<platform::FileInfo>& files)>& visit) {
  // The path of a folder of the walk below the root.
  auto rel_of = [root](std::string_view path) {
    path.remove_prefix(std::min(root.size(), path.size()));
    if (path.starts_with('\\')) path.remove_prefix(1);
    return path;
  };
  auto skipped = [&](std::string_view name) {
    return skip_top && equals_ascii_ci(name, *skip_top);
  };
  // Only type, size and time are read, so the walk's cheaper listing serves.
  (void)platform::files().walk(
      root,
      [&](const std::string& path, const platform::FileInfo&) { return !skipped(rel_of(path)); },
      [&](const std::string& path, std::vector<platform::FileInfo>& entries) {
        std::string_view rel_dir = rel_of(path);
        keep_indexed(entries, rel_dir.empty(), skip_top);
        if (!entries.empty()) visit(rel_dir, entries);
      },
      [](const std::string& path, const OsError& error) {
        // The index goes on without the folder; the log says which it could not read.
        log_warning("The search index left out " + path + ": it could not be read (" +
                    error.message() + ").");
      });
}

namespace {

// A folder's files as a walk found them.
struct FoundFolder {
  std::string rel_dir;
  std::vector<platform::FileInfo> files;
  uint32_t root = 0;
};

// A batch of folders is handed to the keying thread once it holds this many files; at most
// kMostBatches wait, so the walk never runs far ahead.
constexpr size_t kBatchFiles = 4096;
constexpr size_t kMostBatches = 16;
using FoundFiles = HandOff<std::vector<FoundFolder>>;

}  // namespace

// Reading the folders is mostly the system's work and keying the files mostly this thread's,
// so the walks run on a thread of their own and the two overlap.
std::shared_ptr<const SearchIndex> build_search_index(std::string_view backup_folder,
                                                      std::vector<Source> sources) {
  IndexBuilder builder(std::string(backup_folder), std::move(sources));
  struct Walk {
    std::string root;
    std::optional<std::string_view> skip_top;
  };
  std::vector<Walk> walks{{std::string(backup_folder), kOlderCopies}};
  builder.add_root(0, std::string(backup_folder));
  std::vector<OlderCopySet> sets = list_older_copies(backup_folder);
  for (auto set = sets.rbegin(); set != sets.rend(); ++set) {
    if (builder.root_count() == IndexBuilder::kMaxRoots) break;
    builder.add_root(set->time, set->path);
    walks.push_back({set->path, std::nullopt});
  }

  FoundFiles found(kMostBatches);
  auto walk_all = [&] {
    try {
      std::vector<FoundFolder> batch;
      size_t files = 0;
      bool taken = true;
      for (uint32_t root = 0; root < walks.size() && taken; ++root) {
        walk_files(walks[root].root, walks[root].skip_top,
                   [&](std::string_view rel_dir, std::vector<platform::FileInfo>& found_files) {
                     if (!taken) return;
                     files += found_files.size();
                     batch.push_back({std::string(rel_dir), std::move(found_files), root});
                     if (files < kBatchFiles) return;
                     taken = found.put(std::move(batch));
                     batch.clear();
                     files = 0;
                   });
      }
      if (taken && !batch.empty()) found.put(std::move(batch));
      found.end();
    } catch (...) {
      found.end(std::current_exception());
    }
  };
  std::thread walking;
  try {
    walking = std::thread(walk_all);
  } catch (const std::system_error&) {
    // No thread to spare: the walks and the keying take turns on this one.
    for (uint32_t root = 0; root < walks.size(); ++root) {
      walk_files(walks[root].root, walks[root].skip_top,
                 [&](std::string_view rel_dir, std::vector<platform::FileInfo>& files) {
                   for (const platform::FileInfo& f : files) builder.add_version(rel_dir, f, root);
                 });
    }
    return builder.finish(platform::clock().monotonic_ms());
  }
  try {
    std::deque<std::vector<FoundFolder>> batches;
    while (found.take(batches)) {
      for (const std::vector<FoundFolder>& batch : batches) {
        for (const FoundFolder& folder : batch) {
          for (const platform::FileInfo& f : folder.files) {
            builder.add_version(folder.rel_dir, f, folder.root);
          }
        }
      }
      batches.clear();
    }
  } catch (...) {
    found.stop();
    walking.join();
    throw;
  }
  walking.join();
  return builder.finish(platform::clock().monotonic_ms());
}

Result<std::shared_ptr<const SearchIndex>> search_index() {
  CacheSlot& slot = search_index_slot();
  // An index a run is bringing up to date is on its way: it is waited for, not walked for.
  slot.wait_while_coming();
  // Read before the settings: a clear after it (a new place, a run) means the folder or the
  // walk may be out of date, and such an index serves this call but is not kept.
  uint64_t epoch = slot.epoch();
  auto folder = backup_folder();
  if (!folder) return fail(folder.error());
  std::lock_guard build_lock(build_mutex());
  if (auto cached = slot.get<SearchIndex>()) {
    const SearchIndex& index = *cached->value;
    int64_t age_seconds = (platform::clock().monotonic_ms() - index.built_ms()) / 1000;
    if (same_components(index.folder(), *folder) && age_seconds <= kIndexMaxAgeSeconds) {
      return cached->value;
    }
  }
  auto index = build_search_index(*folder, backup_sources(load_settings()));
  slot.put<SearchIndex>(index, index->built_ms(), epoch);
  return index;
}

void build_search_index_ahead() { (void)search_index(); }

namespace {

// The builds asked for in the background: at most one runs, and one asked for while it runs is
// remembered as one more to run after it, however often it is asked for. So no thread ever
// waits for a build but the one that makes it, and the threads are two (the build's and its
// walk's) whatever asks.
struct IndexBuilds {
  std::mutex mu;
  bool running = false;          // a build is started or under way
  bool again = false;            // asked for while one runs: one more after it
  std::condition_variable idle;  // told when running turns false
  IndexBuildStarter start = [](std::function<void()> build) {
    std::thread(std::move(build)).detach();
  };
};

// Never destroyed: the build's thread may still be at it while the process exits.
IndexBuilds& index_builds() {
  static auto* builds = new IndexBuilds;
  return *builds;
}

// The started build's thread: builds until no more is asked for.
void run_index_builds() {
  IndexBuilds& builds = index_builds();
  for (;;) {
    try {
      build_search_index_ahead();
    } catch (const std::exception& e) {
      log_warning(std::string("The search index could not be built: ") + e.what());
    } catch (...) {
      log_warning("The search index could not be built.");
    }
    std::lock_guard lock(builds.mu);
    if (!builds.again) {
      builds.running = false;
      builds.idle.notify_all();
      return;
    }
    builds.again = false;
  }
}

}  // namespace

void ask_for_index_build() {
  IndexBuilds& builds = index_builds();
  IndexBuildStarter start;
  {
    std::lock_guard lock(builds.mu);
    if (builds.running) {
      builds.again = true;
      return;
    }
    builds.running = true;
    start = builds.start;
  }
  try {
    start(run_index_builds);
  } catch (const std::system_error&) {
    // No thread to be had: the next ask tries again.
    std::lock_guard lock(builds.mu);
    builds.running = false;
    builds.idle.notify_all();
  }
}

bool wait_for_index_builds(std::chrono::milliseconds limit) {
  IndexBuilds& builds = index_builds();
  std::unique_lock lock(builds.mu);
  return builds.idle.wait_for(lock, limit, [&] { return !builds.running; });
}

IndexBuildStarter set_index_build_starter(IndexBuildStarter start) {
  IndexBuilds& builds = index_builds();
  std::lock_guard lock(builds.mu);
  builds.running = false;
  builds.again = false;
  builds.idle.notify_all();
  return std::exchange(builds.start, std::move(start));
}

void keep_search_index_built() {
  set_after_copy_job(ask_for_index_build);
  ask_for_index_build();
}

Result<std::shared_ptr<const SearchIndex>> search_index_at_hand() {
  PageFolder place = backup_folder_for_page();
  CacheSlot& slot = search_index_slot();
  auto cached = slot.get<SearchIndex>();
  // A place that has not answered in time may hang: the index last built of its backup folder
  // serves meanwhile.
  if (!place.answered && cached &&
      same_components(cached->value->folder(), place.unanswered_path)) {
    return cached->value;
  }
  if (!place.folder) return fail(place.folder.error());
  if (!cached || !same_components(cached->value->folder(), *place.folder)) {
    // An index a run is bringing up to date needs no build of its own.
    if (!slot.coming()) ask_for_index_build();
    return std::shared_ptr<const SearchIndex>();
  }
  int64_t age_seconds = (platform::clock().monotonic_ms() - cached->value->built_ms()) / 1000;
  if (age_seconds > kIndexMaxAgeSeconds) ask_for_index_build();
  return cached->value;
}

}  // namespace hv
