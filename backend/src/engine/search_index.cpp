#include "engine/search_index.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "caches/caches.h"
#include "engine/file_time.h"
#include "engine/older_copies.h"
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

// Gathers the copies of one build and lays them out as a SearchIndex.
class IndexBuilder {
 public:
  IndexBuilder(std::string folder, std::vector<Source> sources)
      : index_(std::make_shared<SearchIndex>()) {
    index_->folder_ = std::move(folder);
    index_->sources_ = std::move(sources);
    index_->dirs_.add("");
    index_->dir_keys_.add("");
    index_->dir_forms_.add("");
    index_->dir_key_of_.push_back(0);
    slots_.assign(1024, 0);
  }

  // Roots beyond this many are not indexed: Version has room for no more.
  static constexpr size_t kMaxRoots = size_t{1} << SearchIndex::kRootBits;

  // A root whose files are copies taken at `when` (0: the current copy).
  uint32_t add_root(int64_t when, std::string path) {
    index_->roots_.push_back({when, std::move(path)});
    return static_cast<uint32_t>(index_->roots_.size() - 1);
  }
  size_t root_count() const { return index_->roots_.size(); }

  // Adds one copy, file `info` of folder `rel_dir` (relative; "" for the root), to the entry of
  // its relative path, making the entry when it is new.
  void add_version(std::string_view rel_dir, const platform::FileInfo& info, uint32_t root) {
    SearchIndex& x = *index_;
    std::string_view name = info.name;
    uint32_t dir = rel_dir.empty() ? 0 : dir_id(rel_dir);
    uint32_t entry = find_or_add(dir, name);
    bool own_rel = (x.dir_[entry] & SearchIndex::kDirMask) != dir || own_name(entry) != name;
    if (own_rel) {
      own_rels_.emplace_back(static_cast<uint32_t>(versions_.size()), join_rel(rel_dir, name));
    }
    if (root == 0) x.dir_[entry] |= SearchIndex::kInLatestBit;
    versions_.push_back(
        {info.size, static_cast<uint64_t>(filetime_to_ms(info.last_write) / 1000), root, own_rel});
    version_entry_.push_back(entry);
  }

  std::shared_ptr<const SearchIndex> finish(int64_t built_ms) {
    SearchIndex& x = *index_;
    x.built_ms_ = built_ms;
    arrange_versions();
    for (uint32_t d : x.dir_) x.latest_count_ += (d & SearchIndex::kInLatestBit) ? 1 : 0;
    for (TextList* t :
         {&x.name_forms_, &x.own_keys_, &x.own_names_, &x.dirs_, &x.dir_keys_, &x.dir_forms_}) {
      t->shrink();
    }
    for (auto* v : {&x.dir_, &x.dir_key_of_, &x.own_key_entries_, &x.first_version_}) {
      v->shrink_to_fit();
    }
    return index_;
  }

 private:
  struct BuildVersion {
    uint64_t size;
    uint64_t modified;
    uint32_t root;
    bool own_rel;
  };

  std::string_view own_name(uint32_t entry) const {
    std::string_view own = index_->own_names_[entry];
    return own.empty() ? index_->name_key(entry) : own;
  }

  static size_t key_hash(uint32_t dir_key, std::string_view name_key) {
    return std::hash<std::string_view>{}(name_key) ^ (dir_key * size_t{0x9E3779B97F4A7C15});
  }

  uint32_t find_or_add(uint32_t dir, std::string_view name) {
    SearchIndex& x = *index_;
    std::string name_key = to_lower(name);
    uint32_t dir_key = x.dir_key_of_[dir];
    size_t mask = slots_.size() - 1;
    size_t i = key_hash(dir_key, name_key) & mask;
    for (; slots_[i] != 0; i = (i + 1) & mask) {
      uint32_t e = slots_[i] - 1;
      if (x.dir_key_id(e) == dir_key && x.name_key(e) == name_key) return e;
    }
    auto entry = static_cast<uint32_t>(x.size());
    slots_[i] = entry + 1;
    // A plain ASCII key is its own search form. Entries are added in number order, so
    // own_key_entries_ stays sorted.
    if (is_ascii(name_key)) {
      x.name_forms_.add(name_key);
    } else {
      std::string form = search_form(name);
      x.name_forms_.add(form);
      if (form != name_key) {
        x.own_key_entries_.push_back(entry);
        x.own_keys_.add(name_key);
        dir |= SearchIndex::kOwnKeyBit;
      }
    }
    x.own_names_.add(name == name_key ? std::string_view() : name);
    x.dir_.push_back(dir);
    if (2 * x.size() > slots_.size()) grow();
    return entry;
  }

  // The walk reports a folder's files together, so the last folder is nearly always the one.
  uint32_t dir_id(std::string_view dir) {
    SearchIndex& x = *index_;
    if (last_dir_ != 0 && x.dirs_[last_dir_] == dir) return last_dir_;
    auto [it, added] = dir_ids_.try_emplace(std::string(dir), 0);
    if (added) {
      it->second = static_cast<uint32_t>(x.dirs_.add(dir));
      auto [key, new_key] =
          dir_key_ids_.try_emplace(to_lower(dir), static_cast<uint32_t>(x.dir_keys_.size()));
      if (new_key) {
        x.dir_keys_.add(key->first);
        std::string form = is_ascii(key->first) ? std::string() : search_form(dir);
        x.dir_forms_.add(form == key->first ? std::string_view() : form);
      }
      x.dir_key_of_.push_back(key->second);
    }
    last_dir_ = it->second;
    return last_dir_;
  }

  void grow() {
    const SearchIndex& x = *index_;
    std::vector<uint32_t> slots(slots_.size() * 2, 0);
    size_t mask = slots.size() - 1;
    for (uint32_t s : slots_) {
      if (s == 0) continue;
      size_t i = key_hash(x.dir_key_id(s - 1), x.name_key(s - 1)) & mask;
      while (slots[i] != 0) i = (i + 1) & mask;
      slots[i] = s;
    }
    slots_ = std::move(slots);
  }

  // Puts each entry's versions together: a counting sort by entry keeps the order they were met
  // in, which is the current copy and then the sets newest first. Copies of the current copy go to
  // the front as they are met, so several of them come out last met first.
  void arrange_versions() {
    SearchIndex& x = *index_;
    std::vector<uint32_t>& first = x.first_version_;
    first.assign(x.size() + 1, 0);
    for (uint32_t e : version_entry_) ++first[e + 1];
    for (size_t e = 0; e < x.size(); ++e) first[e + 1] += first[e];
    // met[p]: the version, by the order met, that takes place p.
    std::vector<uint32_t> met(versions_.size());
    {
      std::vector<uint32_t> next(first.begin(), first.end() - 1);
      for (size_t v = 0; v < versions_.size(); ++v) {
        met[next[version_entry_[v]]++] = static_cast<uint32_t>(v);
      }
    }
    std::vector<uint32_t>().swap(version_entry_);
    for (size_t e = 0; e < x.size(); ++e) {
      auto begin = met.begin() + first[e];
      auto current_end = std::find_if(begin, met.begin() + first[e + 1],
                                      [&](uint32_t v) { return versions_[v].root != 0; });
      std::reverse(begin, current_end);
    }
    x.versions_.resize(versions_.size());
    for (size_t p = 0; p < met.size(); ++p) {
      const BuildVersion& v = versions_[met[p]];
      x.versions_[p] = {v.size, v.modified << 23 | uint64_t{v.root} << 1 | (v.own_rel ? 1u : 0u)};
      if (!v.own_rel) continue;
      auto own = std::lower_bound(own_rels_.begin(), own_rels_.end(), met[p],
                                  [](const auto& o, uint32_t m) { return o.first < m; });
      x.own_rels_.emplace_back(static_cast<uint32_t>(p), std::move(own->second));
    }
    std::vector<BuildVersion>().swap(versions_);
    std::vector<std::pair<uint32_t, std::string>>().swap(own_rels_);
  }

  std::shared_ptr<SearchIndex> index_;
  std::vector<uint32_t> slots_;  // open addressing on keys: entry + 1, 0 when free
  std::vector<BuildVersion> versions_;
  std::vector<uint32_t> version_entry_;
  std::vector<std::pair<uint32_t, std::string>> own_rels_;  // by version met
  std::unordered_map<std::string, uint32_t> dir_ids_;
  std::unordered_map<std::string, uint32_t> dir_key_ids_;
  uint32_t last_dir_ = 0;
};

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

IndexVersion SearchIndex::version(size_t i, size_t k) const {
  size_t at = first_version_[i] + k;
  const Version& v = versions_[at];
  const Root& root = roots_[root_of(v)];
  std::string path;
  if (v.packed & 1) {
    auto own = std::lower_bound(own_rels_.begin(), own_rels_.end(), at,
                                [](const auto& o, size_t place) { return o.first < place; });
    path = join_path(root.path, own->second);
  } else {
    path = join_path(root.path, rel(i));
  }
  return {std::move(path), root.when, v.size, modified_of(v)};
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

std::mutex& build_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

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
        std::erase_if(entries, [&](const platform::FileInfo& e) {
          return (e.is_dir() && !e.is_link()) || is_own_file(e.name) ||
                 (rel_dir.empty() && skipped(e.name));
        });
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
  auto folder = backup_folder();
  if (!folder) return fail(folder.error());
  std::lock_guard build_lock(build_mutex());
  CacheSlot& slot = search_index_slot();
  if (auto cached = slot.get<SearchIndex>()) {
    const SearchIndex& index = *cached->value;
    int64_t age_seconds = (platform::clock().monotonic_ms() - index.built_ms()) / 1000;
    if (same_components(index.folder(), *folder) && age_seconds <= kIndexMaxAgeSeconds) {
      return cached->value;
    }
  }
  // A clear after this point means the walk may have missed what changed; such an index serves this
  // call but is not kept.
  uint64_t epoch = slot.epoch();
  auto index = build_search_index(*folder, backup_sources(load_settings()));
  slot.put<SearchIndex>(index, index->built_ms(), epoch);
  return index;
}

void build_search_index_ahead() { (void)search_index(); }

}  // namespace hv
