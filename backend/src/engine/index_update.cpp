#include "engine/index_update.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "caches/caches.h"
#include "engine/ahead_pool.h"
#include "engine/file_time.h"
#include "engine/index_builder.h"
#include "engine/older_copies.h"
#include "places/skip_rules.h"
#include "platform/clock.h"
#include "util/unicode.h"
#include "util/win_path.h"

namespace hv {
namespace {

constexpr uint32_t kNoRoot = std::numeric_limits<uint32_t>::max();
// Changed folders listed ahead of their visit, at most.
constexpr size_t kListingsAhead = 64;

// One copy of a file, by the root of the new index it lies in.
struct Copy {
  std::string key;  // the lower-cased rel, for copies read from the disk
  std::string rel;
  uint64_t size = 0;
  int64_t modified = 0;
  uint32_t root = 0;
};

// The copies read again from the disk, by key, in the order read.
class FreshCopies {
 public:
  // A visit for walk_files and list_files that files copies under root `root`, their folders
  // below `prefix`.
  auto taker(uint32_t root, std::string prefix) {
    return [this, root, prefix = std::move(prefix)](std::string_view rel_dir,
                                                    std::vector<platform::FileInfo>& files) {
      std::string dir = rel_dir.empty() ? prefix : join_rel(prefix, rel_dir);
      if (root != 0) set_dirs_.insert(to_lower(dir));
      for (const platform::FileInfo& f : files) {
        std::string rel = join_rel(dir, f.name);
        std::string key = to_lower(rel);
        auto [at, added] = by_key_.try_emplace(key);
        if (added) order_.push_back(key);
        at->second.push_back(copies_.size());
        copies_.push_back(
            {std::move(key), std::move(rel), f.size, filetime_to_ms(f.last_write) / 1000, root});
      }
    };
  }

  // Moves the copies of `key` to `out`; none when they were taken already.
  void take(const std::string& key, std::vector<Copy>& out) {
    auto found = by_key_.find(key);
    if (found == by_key_.end()) return;
    for (size_t c : found->second) out.push_back(std::move(copies_[c]));
    by_key_.erase(found);
  }

  // The keys of copies not taken yet, in the order first read.
  std::vector<std::string> left_keys() const {
    std::vector<std::string> keys;
    for (const std::string& key : order_) {
      if (by_key_.contains(key)) keys.push_back(key);
    }
    return keys;
  }

  // Folders (lower-cased) in which the run's set holds copies.
  bool in_set_dirs(std::string_view dir_key) const {
    return set_dirs_.contains(std::string(dir_key));
  }

 private:
  std::vector<Copy> copies_;
  std::unordered_map<std::string, std::vector<size_t>> by_key_;
  std::vector<std::string> order_;  // each key once, in the order first read
  std::unordered_set<std::string> set_dirs_;
};

// Adds one file's copies: the current copy's first, in the order a walk meets them (the builder
// puts later ones first), then the sets' newest first.
void add_file(IndexBuilder& builder, std::vector<Copy>& copies) {
  std::stable_sort(copies.begin(), copies.end(),
                   [](const Copy& a, const Copy& b) { return a.root < b.root; });
  for (const Copy& c : copies) {
    size_t slash = c.rel.find_last_of('\\');
    std::string_view rel(c.rel);
    std::string_view dir = slash == std::string::npos ? "" : rel.substr(0, slash);
    std::string_view name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    builder.add_copy(dir, name, c.size, c.modified, c.root);
  }
}

// The heap a run and a build of the index free is mostly scattered among what stays, so the
// process would keep it; this gives it back.
void release_free_heap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

bool under(std::string_view dir_key, std::string_view tree_key) {
  return dir_key == tree_key ||
         (dir_key.starts_with(tree_key) && dir_key.size() > tree_key.size() &&
          dir_key[tree_key.size()] == '\\');
}

// Reads the files the run may have changed with the visits `visit_for(root, prefix)` makes: the
// changed folders and trees of the current copy, then the run's set. Gives the changed folders,
// lower-cased.
template <class VisitFor>
std::unordered_set<std::string> read_changes(const std::string& folder, const RunChanges& changes,
                                             uint32_t run_set, VisitFor&& visit_for) {
  std::unordered_set<std::string> listed;
  std::vector<std::string_view> dirs;
  for (const std::string& dir : changes.folders) {
    if (listed.insert(to_lower(dir)).second) dirs.push_back(dir);
  }
  // A first backup changes every folder: they are listed on threads ahead of their visits,
  // which keep the folders' order.
  AheadPool pool(ahead_threads());
  std::deque<Ahead<std::vector<platform::FileInfo>>> ahead;
  auto visit = visit_for(0, std::string());
  for (size_t i = 0, next = 0; i < dirs.size(); ++i) {
    for (; next < dirs.size() && next < i + kListingsAhead; ++next) {
      ahead.emplace_back(
          pool, [&folder, dir = dirs[next]] { return listed_files(folder, dir, kOlderCopies); });
    }
    std::vector<platform::FileInfo> files = ahead.front().take();
    ahead.pop_front();
    if (!files.empty()) visit(dirs[i], files);
  }
  for (const std::string& tree : changes.trees) {
    walk_files(join_path(folder, tree), std::nullopt, visit_for(0, tree));
  }
  if (run_set != kNoRoot) {
    walk_files(changes.set_path, std::nullopt, visit_for(run_set, std::string()));
  }
  return listed;
}

}  // namespace

std::shared_ptr<const SearchIndex> index_after_run(const SearchIndex& old,
                                                   std::vector<Source> sources,
                                                   const RunChanges& changes) {
  const std::string& folder = old.folder();
  IndexBuilder builder(folder, std::move(sources));
  builder.add_root(0, folder);

  // The sets as they are now, newest first as a build takes them; each old root is mapped to its
  // place among them, or to none when its set is gone or is the run's, which is read again.
  std::unordered_map<std::string_view, uint32_t> old_roots;
  for (uint32_t r = 1; r < old.root_count(); ++r) old_roots.emplace(old.root_path(r), r);
  std::vector<uint32_t> root_of(std::max<size_t>(old.root_count(), 1), kNoRoot);
  root_of[0] = 0;
  uint32_t run_set = kNoRoot;
  std::vector<OlderCopySet> sets = list_older_copies(folder);
  for (auto set = sets.rbegin(); set != sets.rend(); ++set) {
    if (builder.root_count() == IndexBuilder::kMaxRoots) break;
    bool is_run_set = !changes.set_path.empty() && same_path(set->path, changes.set_path);
    auto known = old_roots.find(set->path);
    if (!is_run_set && known == old_roots.end()) return nullptr;
    uint32_t root = builder.add_root(set->time, set->path);
    if (is_run_set) {
      run_set = root;
    } else {
      root_of[known->second] = root;
    }
  }

  if (old.size() == 0) {
    // Nothing to merge with: what is read goes straight in, in a build's order.
    read_changes(folder, changes, run_set, [&builder](uint32_t root, std::string prefix) {
      return [&builder, root, prefix = std::move(prefix)](std::string_view rel_dir,
                                                          std::vector<platform::FileInfo>& files) {
        std::string dir = rel_dir.empty() ? prefix : join_rel(prefix, rel_dir);
        for (const platform::FileInfo& f : files) builder.add_version(dir, f, root);
      };
    });
    return builder.finish(old.built_ms());
  }
  builder.take_files_whole();
  FreshCopies fresh;
  std::unordered_set<std::string> listed = read_changes(
      folder, changes, run_set,
      [&fresh](uint32_t root, std::string prefix) { return fresh.taker(root, std::move(prefix)); });
  std::vector<std::string> trees;
  for (const std::string& tree : changes.trees) trees.push_back(to_lower(tree));

  // Per folder key of `old`: whether its current copies were read again, and whether its files
  // may have copies read from the disk.
  constexpr uint8_t kUnknown = 0, kKept = 1, kReadAgain = 2, kLookUp = 4;
  std::vector<uint8_t> dir_state(old.dir_key_count(), kUnknown);
  std::vector<Copy> copies;
  for (size_t i = 0; i < old.size(); ++i) {
    uint8_t& state = dir_state[old.dir_key_id(i)];
    if (state == kUnknown) {
      std::string_view dir = old.dir_key(i);
      bool read_again = listed.contains(std::string(dir)) ||
                        std::any_of(trees.begin(), trees.end(),
                                    [&](const std::string& tree) { return under(dir, tree); });
      state = read_again ? (kReadAgain | kLookUp) : fresh.in_set_dirs(dir) ? kLookUp : kKept;
    }
    copies.clear();
    if (state & kLookUp) fresh.take(old.key(i), copies);
    // The old current copies come last added first; given in reverse, as a walk met them, they
    // keep their order and the entry its letter case.
    size_t count = old.version_count(i);
    for (size_t k = count; k-- > 0 && !(state & kReadAgain);) {
      if (old.version_root(i, k) != 0) continue;
      copies.push_back(
          {"", old.version_rel(i, k), old.version_size(i, k), old.version_modified(i, k), 0});
    }
    for (size_t k = 0; k < count; ++k) {
      uint32_t root = old.version_root(i, k);
      if (root == 0 || root_of[root] == kNoRoot) continue;
      copies.push_back({"", old.version_rel(i, k), old.version_size(i, k),
                        old.version_modified(i, k), root_of[root]});
    }
    add_file(builder, copies);
  }
  for (const std::string& key : fresh.left_keys()) {
    copies.clear();
    fresh.take(key, copies);
    add_file(builder, copies);
  }
  return builder.finish(old.built_ms());
}

bool keep_search_index_current(const std::string& folder, std::vector<Source> sources,
                               const RunChanges& changes, bool folder_was_new) {
  // What the run let go of goes back to the system first, so it is not held beside two indexes.
  release_free_heap();
  CacheSlot& slot = search_index_slot();
  uint64_t epoch = slot.epoch();
  std::shared_ptr<const SearchIndex> before;
  if (auto cached = slot.get<SearchIndex>(); cached && cached->value->folder() == folder) {
    before = cached->value;
  } else if (folder_was_new) {
    IndexBuilder empty(folder, sources);
    empty.add_root(0, folder);
    before = empty.finish(platform::clock().monotonic_ms());
  } else {
    // No index yet (the program has just started): the run does not wait for a walk of the
    // whole backup; the index is built after it, as after any run it could not be kept for.
    return false;
  }
  auto after = index_after_run(*before, std::move(sources), changes);
  bool kept = after && slot.replace(after, after->built_ms(), epoch);
  before.reset();
  release_free_heap();
  return kept;
}

}  // namespace hv
