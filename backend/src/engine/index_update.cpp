#include "engine/index_update.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "caches/caches.h"
#include "engine/file_time.h"
#include "engine/index_builder.h"
#include "engine/older_copies.h"
#include "places/skip_rules.h"
#include "platform/clock.h"
#include "util/log.h"
#include "util/unicode.h"
#include "util/win_path.h"

namespace hv {
namespace {

constexpr uint32_t kNoRoot = std::numeric_limits<uint32_t>::max();

// One copy of a file in the index being made.
struct Copy {
  uint32_t root = 0;  // 0 the current copy, else a set, numbered as in the new index
  std::string rel;    // its place in its root
  uint64_t size = 0;
  int64_t modified = 0;
};

// A relative path's folder and name.
std::pair<std::string_view, std::string_view> split_rel(std::string_view rel) {
  size_t slash = rel.find_last_of('\\');
  if (slash == std::string_view::npos) return {std::string_view(), rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// A relative path's key as the index makes it: its folder and its name lower-cased apart.
std::string key_of(std::string_view rel) {
  auto [dir, name] = split_rel(rel);
  return dir.empty() ? to_lower(name) : to_lower(dir) + "\\" + to_lower(name);
}

// Adds one file's copies in their order in the index: the current copy's first, then the sets'
// newest first. The builder puts later current copies first, so those go in reverse.
void add_file(IndexBuilder& builder, std::vector<Copy>& copies) {
  std::stable_sort(copies.begin(), copies.end(),
                   [](const Copy& a, const Copy& b) { return a.root < b.root; });
  auto current_end =
      std::find_if(copies.begin(), copies.end(), [](const Copy& c) { return c.root != 0; });
  auto add = [&builder](const Copy& c) {
    auto [dir, name] = split_rel(c.rel);
    builder.add_copy(dir, name, c.size, c.modified, c.root);
  };
  std::for_each(std::make_reverse_iterator(current_end), copies.rend(), add);
  std::for_each(current_end, copies.end(), add);
}

// The roots of the index after the changes, laid out in the builder: the current copy, then the
// sets as a build takes them, newest first: old's but those removed, and the run's set where the
// run moved copies into a set old does not hold.
struct Roots {
  std::vector<uint32_t> of_old;  // old's roots in the new index; kNoRoot for a set removed
  uint32_t run_set = kNoRoot;    // where the moved copies go; kNoRoot where no build takes them
};

std::optional<Roots> lay_out_roots(const SearchIndex& old, const SetChanges& sets, bool moves,
                                   IndexBuilder& builder) {
  struct Set {
    int64_t when;
    std::string path;
    uint32_t old_root;  // kNoRoot for the run's set, new to the index
  };
  std::vector<Set> kept;
  bool run_set_known = false;
  for (uint32_t r = 1; r < old.root_count(); ++r) {
    const std::string& path = old.root_path(r);
    auto same = [&path](const std::string& other) { return same_path(path, other); };
    if (std::any_of(sets.removed.begin(), sets.removed.end(), same)) continue;
    run_set_known = run_set_known || (!sets.run_set.empty() && same(sets.run_set));
    kept.push_back({old.root_when(r), path, r});
  }
  bool run_set_new = moves && !sets.run_set.empty() && !run_set_known;
  if (run_set_new) {
    // A name that stands for no time is no set a build would take.
    platform::FileInfo entry;
    entry.name = path_file_name(sets.run_set);
    if (auto set = parse_snapshot_name(path_parent(sets.run_set), entry)) {
      kept.push_back({set->time, sets.run_set, kNoRoot});
    }
  }
  if (kept.size() + 1 > IndexBuilder::kMaxRoots) return std::nullopt;
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Set& a, const Set& b) { return a.when > b.when; });

  Roots roots;
  roots.of_old.assign(std::max<size_t>(old.root_count(), 1), kNoRoot);
  roots.of_old[0] = builder.add_root(0, old.folder());
  for (Set& set : kept) {
    bool is_run_set = set.old_root == kNoRoot || same_path(set.path, sets.run_set);
    uint32_t root = builder.add_root(set.when, std::move(set.path));
    if (set.old_root != kNoRoot) roots.of_old[set.old_root] = root;
    if (is_run_set) roots.run_set = root;
  }
  return roots;
}

// The copy in the current copy that a change at `rel` meant: the one of that very name, else the
// only one (the system finds a name without regard to case where none has it exactly). Several,
// none of that name, tell nothing.
struct Taken {
  bool told = true;
  std::optional<Copy> copy;
};

Taken take_current(std::vector<Copy>& copies, const std::string& rel) {
  auto is_current = [](const Copy& c) { return c.root == 0; };
  auto at = std::find_if(copies.begin(), copies.end(),
                         [&](const Copy& c) { return is_current(c) && c.rel == rel; });
  if (at == copies.end()) {
    if (std::count_if(copies.begin(), copies.end(), is_current) > 1) return {false, {}};
    at = std::find_if(copies.begin(), copies.end(), is_current);
    if (at == copies.end()) return {};
  }
  Taken taken{true, std::move(*at)};
  copies.erase(at);
  return taken;
}

// A copy that took its name `rel` in the current copy. Beside another of its file differing only
// in letter case (a place that tells case apart keeps both), only a walk tells their order.
bool copy_in(std::vector<Copy>& copies, const FileChange& c) {
  for (Copy& copy : copies) {
    if (copy.root != 0) continue;
    if (copy.rel != c.rel) return false;
    copy.size = c.size;
    copy.modified = c.modified;
    return true;
  }
  copies.insert(copies.begin(), {0, c.rel, c.size, c.modified});
  return true;
}

// Old's copies of entry i as roots of the new index, dropping those of removed sets, in old's
// order.
std::vector<Copy> old_copies(const SearchIndex& old, size_t i, const Roots& roots) {
  std::vector<Copy> copies;
  for (size_t k = 0; k < old.version_count(i); ++k) {
    uint32_t root = roots.of_old[old.version_root(i, k)];
    if (root == kNoRoot) continue;
    copies.push_back(
        {root, old.version_rel(i, k), old.version_size(i, k), old.version_modified(i, k)});
  }
  return copies;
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

}  // namespace

std::shared_ptr<const SearchIndex> index_after_changes(const SearchIndex& old,
                                                       std::vector<Source> sources,
                                                       const ChangeFeed& changes,
                                                       const SetChanges& sets) {
  using Kind = FileChange::Kind;
  // What the changes touch: their folders, whose files alone old holds otherwise now, and the
  // files whose copies move or go. Two copies made of one file (twins differing only in letter
  // case, on a place that tells case apart) stand in an order only a walk tells.
  std::unordered_set<std::string> touched_dirs;
  std::unordered_set<std::string> moved_keys;
  std::vector<size_t> copied_keys;  // hashes: a file copied twice shows as one hash twice
  bool moves = false;
  std::string last_dir;
  auto touch = [&](std::string_view rel) {
    std::string_view dir = split_rel(rel).first;
    if (touched_dirs.empty() || dir != last_dir) {
      last_dir = dir;
      touched_dirs.insert(to_lower(dir));
    }
  };
  changes([&](const FileChange& c) {
    touch(c.rel);
    if (c.kind == Kind::kCopied) {
      copied_keys.push_back(std::hash<std::string>{}(key_of(c.rel)));
      return;
    }
    moved_keys.insert(key_of(c.rel));
    if (c.kind != Kind::kMoved) return;
    moves = true;
    touch(c.to);
    moved_keys.insert(key_of(c.to));
  });
  std::sort(copied_keys.begin(), copied_keys.end());
  if (std::adjacent_find(copied_keys.begin(), copied_keys.end()) != copied_keys.end()) {
    return nullptr;
  }
  std::vector<size_t>().swap(copied_keys);

  IndexBuilder builder(old.folder(), std::move(sources));
  std::optional<Roots> roots = lay_out_roots(old, sets, moves, builder);
  if (!roots) return nullptr;

  // Old's files in touched folders, by key: only their copies may have changed.
  std::vector<int8_t> dir_touched(old.dir_key_count(), -1);
  auto in_touched = [&](size_t i) {
    int8_t& touched = dir_touched[old.dir_key_id(i)];
    if (touched < 0) touched = touched_dirs.contains(std::string(old.dir_key(i))) ? 1 : 0;
    return touched == 1;
  };
  std::unordered_map<std::string, uint32_t> old_of;
  for (size_t i = 0; i < old.size(); ++i) {
    if (in_touched(i)) old_of.emplace(old.key(i), static_cast<uint32_t>(i));
  }

  // The copies of each file the changes touch that old holds or that moved, changed in order. A
  // file new to the index with one copy made goes in as it comes, below.
  struct File {
    std::vector<Copy> copies;
    bool added = false;  // given to the builder
  };
  std::unordered_map<std::string, File> files;
  auto file_of = [&](const std::string& key) -> File& {
    auto [at, made] = files.try_emplace(key);
    if (made) {
      if (auto o = old_of.find(key); o != old_of.end()) {
        at->second.copies = old_copies(old, o->second, *roots);
      }
    }
    return at->second;
  };
  bool told = true;
  if (!old_of.empty() || !moved_keys.empty()) {
    changes([&](const FileChange& c) {
      std::string key = key_of(c.rel);
      if (!told || (!old_of.contains(key) && !moved_keys.contains(key))) return;
      File& file = file_of(key);
      if (c.kind == Kind::kCopied) {
        told = copy_in(file.copies, c);
        return;
      }
      Taken taken = take_current(file.copies, c.rel);
      told = taken.told;
      if (!taken.copy || c.kind != Kind::kMoved || roots->run_set == kNoRoot) return;
      File& to = file_of(key_of(c.to));
      // Two copies of one file in one set (twins differing only in letter case) stand in an
      // order only a walk tells.
      if (std::any_of(to.copies.begin(), to.copies.end(),
                      [&](const Copy& copy) { return copy.root == roots->run_set; })) {
        told = false;
        return;
      }
      to.copies.push_back({roots->run_set, c.to, taken.copy->size, taken.copy->modified});
    });
  }
  if (!told) return nullptr;

  // Old's files in old's order, then the files new to it in the order they were changed.
  builder.take_files_whole();
  for (size_t i = 0; i < old.size(); ++i) {
    if (in_touched(i)) {
      if (auto file = files.find(old.key(i)); file != files.end()) {
        file->second.added = true;
        add_file(builder, file->second.copies);
        continue;
      }
    }
    std::vector<Copy> copies = old_copies(old, i, *roots);
    add_file(builder, copies);
  }
  changes([&](const FileChange& c) {
    // A file whose copies were followed above goes in once, whole.
    auto add_followed = [&](const std::string& rel) {
      auto file = files.find(key_of(rel));
      if (file == files.end()) return false;
      if (!std::exchange(file->second.added, true)) add_file(builder, file->second.copies);
      return true;
    };
    if (!add_followed(c.rel) && c.kind == Kind::kCopied) {
      std::vector<Copy> copies{{0, c.rel, c.size, c.modified}};
      add_file(builder, copies);
    }
    if (c.kind == Kind::kMoved) add_followed(c.to);
  });
  return builder.finish(old.built_ms());
}

bool keep_search_index_current(const std::string& folder, std::vector<Source> sources,
                               const std::vector<std::string>& trees, bool folder_was_new) {
  // What the job let go of goes back to the system first, so it is not held beside two indexes.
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
    // No index yet (the program has just started): the job does not wait for a walk of the
    // whole backup; the index is built after it, as after any job it could not be kept for.
    return false;
  }
  // The trees' current copies go, and come back as they are now.
  std::vector<FileChange> changes;
  std::vector<std::string> tree_keys;
  for (const std::string& tree : trees) tree_keys.push_back(to_lower(tree));
  for (size_t i = 0; i < before->size(); ++i) {
    std::string_view dir = before->dir_key(i);
    if (std::none_of(tree_keys.begin(), tree_keys.end(),
                     [&](const std::string& tree) { return under(dir, tree); })) {
      continue;
    }
    for (size_t k = 0; k < before->version_count(i); ++k) {
      if (before->version_root(i, k) != 0) continue;
      changes.push_back({FileChange::Kind::kRemoved, before->version_rel(i, k), "", 0, 0});
    }
  }
  for (const std::string& tree : trees) {
    walk_files(join_path(folder, tree), std::nullopt,
               [&](std::string_view rel_dir, std::vector<platform::FileInfo>& files) {
                 std::string dir = rel_dir.empty() ? tree : join_rel(tree, rel_dir);
                 for (const platform::FileInfo& f : files) {
                   changes.push_back({FileChange::Kind::kCopied, join_rel(dir, f.name), "", f.size,
                                      filetime_to_ms(f.last_write) / 1000});
                 }
               });
  }
  auto after = index_after_changes(*before, std::move(sources),
                                   [&changes](const auto& take) {
                                     for (const FileChange& c : changes) take(c);
                                   },
                                   {});
  bool kept = after && slot.replace(after, after->built_ms(), epoch);
  before.reset();
  release_free_heap();
  return kept;
}

namespace {

// A run's changes on their way into the index. The updates run one after another, in the order
// the runs ended, so each starts from the index the one before made.
struct Update {
  RunForIndex run;
  std::shared_ptr<const SearchIndex> base;  // none: the index the update before made
  uint64_t epoch = 0;                       // the cache's, when it began to wait for this one
};

struct Updates {
  std::mutex mu;  // guards what follows
  std::deque<Update> waiting;
  bool working = false;                     // the runner is working through `waiting`
  std::string folder;                       // the folder of the update last handed on
  std::shared_ptr<const SearchIndex> made;  // by the update last made, while more may follow
  IndexUpdateRunner runner = [](std::function<void()> work) {
    std::thread(std::move(work)).detach();
  };
};

// Never destroyed: the thread working through the updates may still be at it while the process
// exits.
Updates& updates() {
  static auto* u = new Updates;
  return *u;
}

std::shared_ptr<const SearchIndex> index_after_run(const SearchIndex& base,
                                                   const RunForIndex& run) {
  const RunChanges& record = *run.changes;
  ChangeFeed feed = [&](const std::function<void(const FileChange&)>& take) {
    for (const RunChanges::Change& change : record.changes()) {
      if (change.moved) {
        const RunChanges::Move& move = record.moves()[change.item];
        take({FileChange::Kind::kMoved, move.from, move.to, 0, 0});
        continue;
      }
      take({FileChange::Kind::kCopied, run.copies[change.item].rel, "", change.size,
            filetime_to_ms(change.time) / 1000});
    }
  };
  return index_after_changes(base, run.sources, feed, {run.run_set, record.removed_sets()});
}

// Makes the indexes of the updates waiting, one after another, until none waits.
void work_through_updates() {
  Updates& u = updates();
  for (;;) {
    Update update;
    std::shared_ptr<const SearchIndex> base;
    {
      std::lock_guard lock(u.mu);
      if (u.waiting.empty()) {
        u.working = false;
        u.made.reset();
        return;
      }
      update = std::move(u.waiting.front());
      u.waiting.pop_front();
      base = update.base ? update.base : u.made;
    }
    // What the run let go of goes back to the system first, so it is not held beside the index.
    release_free_heap();
    std::shared_ptr<const SearchIndex> after;
    try {
      if (base) after = index_after_run(*base, update.run);
    } catch (const std::exception& e) {
      log_warning(std::string("The search index could not be brought up to date: ") + e.what());
    }
    // The run's lists go before the index is stored beside the one before.
    uint64_t epoch = update.epoch;
    update = Update();
    base.reset();
    {
      std::lock_guard lock(u.mu);
      u.made = after;
    }
    // Without an index after all, the next request builds one.
    search_index_slot().arrive(after, after ? after->built_ms() : 0, epoch);
    release_free_heap();
  }
}

}  // namespace

bool hand_on_index_after_run(RunForIndex run) {
  CacheSlot& slot = search_index_slot();
  Updates& u = updates();
  std::unique_lock lock(u.mu);
  if (run.changes->track_lost()) {
    slot.clear();
    return false;
  }
  uint64_t epoch = slot.epoch();
  Update update;
  // While the index of an earlier run's changes is still being made, this run's start from it.
  bool after_earlier = u.working && slot.coming() && same_path(u.folder, run.folder);
  if (!after_earlier) {
    auto cached = slot.get<SearchIndex>();
    if (cached && same_path(cached->value->folder(), run.folder) &&
        cached->value->built_ms() <= run.changes_from_ms) {
      update.base = cached->value;
    } else if (run.folder_was_new) {
      IndexBuilder empty(run.folder, run.sources);
      empty.add_root(0, run.folder);
      update.base = empty.finish(platform::clock().monotonic_ms());
    } else {
      // No index yet, or one that may hold part of what the run did: only a build tells.
      slot.clear();
      return false;
    }
  }
  std::optional<uint64_t> awaited = slot.await_value(epoch);
  if (!awaited) return false;  // cleared meanwhile: the next request builds
  update.epoch = *awaited;
  u.folder = run.folder;
  update.run = std::move(run);
  u.waiting.push_back(std::move(update));
  if (u.working) return true;
  u.working = true;
  IndexUpdateRunner runner = u.runner;
  lock.unlock();
  try {
    runner(work_through_updates);
  } catch (const std::system_error&) {
    // No thread to spare: the next request builds the index.
    lock.lock();
    u.working = false;
    u.waiting.clear();
    slot.clear();
    return false;
  }
  return true;
}

IndexUpdateRunner set_index_update_runner(IndexUpdateRunner run) {
  Updates& u = updates();
  std::lock_guard lock(u.mu);
  return std::exchange(u.runner, std::move(run));
}

}  // namespace hv
