#include "engine/search_index.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "caches/caches.h"
#include "engine/file_time.h"
#include "engine/older_copies.h"
#include "places/place_checks.h"
#include "places/skip_rules.h"
#include "platform/clock.h"
#include "records/settings_file.h"
#include "util/unicode.h"
#include "util/win_path.h"

namespace hv {

// Gathers the copies of one build and lays them out as a SearchIndex.
class IndexBuilder {
 public:
  IndexBuilder(std::string folder, std::vector<Source> sources)
      : index_(std::make_shared<SearchIndex>()) {
    index_->folder_ = std::move(folder);
    index_->sources_ = std::move(sources);
    index_->dir_pos_.push_back(index_->dirs_.add(""));
    index_->dir_len_.push_back(0);
    slots_.assign(1024, 0);
  }

  // A root whose files are copies taken at `when` (0: the current copy).
  uint32_t add_root(int64_t when, std::string path) {
    index_->roots_.push_back({when, std::move(path)});
    return static_cast<uint32_t>(index_->roots_.size() - 1);
  }

  // Adds one copy to the entry of its relative path, making the entry when it is new.
  void add_version(std::string_view rel, const platform::FileInfo& info, uint32_t root) {
    SearchIndex& x = *index_;
    std::string key = to_lower(rel);
    uint32_t entry = find_or_add(rel, key);
    SearchIndex::Version v;
    v.size = info.size;
    v.modified = filetime_to_ms(info.last_write) / 1000;
    v.root = root;
    if (!same_rel(entry, rel)) {
      v.own_rel = static_cast<uint32_t>(x.own_rels_.size());
      x.own_rels_.emplace_back(rel);
    }
    if (root == 0) x.dir_[entry] |= SearchIndex::kInLatestBit;
    x.versions_.push_back(v);
    version_entry_.push_back(entry);
  }

  std::shared_ptr<const SearchIndex> finish(int64_t built_ms) {
    SearchIndex& x = *index_;
    x.built_ms_ = built_ms;
    arrange_versions();
    for (uint32_t d : x.dir_) x.latest_count_ += (d & SearchIndex::kInLatestBit) ? 1 : 0;
    x.keys_.shrink();
    x.names_.shrink();
    x.dirs_.shrink();
    for (auto* v : {&x.key_pos_, &x.name_pos_, &x.dir_pos_}) v->shrink_to_fit();
    for (auto* v : {&x.key_len_, &x.name_start_, &x.name_len_, &x.dir_, &x.dir_len_}) {
      v->shrink_to_fit();
    }
    return index_;
  }

 private:
  static size_t key_hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

  // The entry's rel is `rel`, byte for byte (compared without building it).
  bool same_rel(uint32_t entry, std::string_view rel) const {
    const SearchIndex& x = *index_;
    std::string_view name = x.names_.view(x.name_pos_[entry], x.name_len_[entry]);
    uint32_t d = x.dir_[entry] & ~SearchIndex::kInLatestBit;
    if (d == 0) return rel == name;
    std::string_view dir = x.dirs_.view(x.dir_pos_[d], x.dir_len_[d]);
    return rel.size() == dir.size() + 1 + name.size() && rel.starts_with(dir) &&
           rel[dir.size()] == '\\' && rel.ends_with(name);
  }

  uint32_t find_or_add(std::string_view rel, const std::string& key) {
    SearchIndex& x = *index_;
    size_t mask = slots_.size() - 1;
    size_t i = key_hash(key) & mask;
    for (; slots_[i] != 0; i = (i + 1) & mask) {
      if (x.key(slots_[i] - 1) == key) return slots_[i] - 1;
    }
    auto entry = static_cast<uint32_t>(x.size());
    slots_[i] = entry + 1;
    x.key_pos_.push_back(x.keys_.add(key));
    x.key_len_.push_back(static_cast<uint32_t>(key.size()));
    size_t slash = key.find_last_of('\\');
    x.name_start_.push_back(slash == std::string::npos ? 0 : static_cast<uint32_t>(slash + 1));
    size_t rel_slash = rel.find_last_of('\\');
    std::string_view name = rel_slash == std::string_view::npos ? rel : rel.substr(rel_slash + 1);
    x.name_pos_.push_back(x.names_.add(name));
    x.name_len_.push_back(static_cast<uint32_t>(name.size()));
    x.dir_.push_back(rel_slash == std::string_view::npos ? 0 : dir_id(rel.substr(0, rel_slash)));
    if (2 * x.size() > slots_.size()) grow();
    return entry;
  }

  // The walk reports a folder's files together, so the last folder is nearly always the one.
  uint32_t dir_id(std::string_view dir) {
    SearchIndex& x = *index_;
    if (last_dir_ != 0 && x.dirs_.view(x.dir_pos_[last_dir_], x.dir_len_[last_dir_]) == dir) {
      return last_dir_;
    }
    auto [it, added] = dir_ids_.try_emplace(std::string(dir), 0);
    if (added) {
      it->second = static_cast<uint32_t>(x.dir_pos_.size());
      x.dir_pos_.push_back(x.dirs_.add(dir));
      x.dir_len_.push_back(static_cast<uint32_t>(dir.size()));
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
      size_t i = key_hash(x.key(s - 1)) & mask;
      while (slots[i] != 0) i = (i + 1) & mask;
      slots[i] = s;
    }
    slots_ = std::move(slots);
  }

  // Puts each entry's versions together, in place: a counting sort by entry keeps the order they
  // were met in, which is the current copy and then the sets newest first. Copies of the current
  // copy go to the front as they are met, so several of them come out last met first.
  void arrange_versions() {
    SearchIndex& x = *index_;
    std::vector<uint32_t>& first = x.first_version_;
    first.assign(x.size() + 1, 0);
    for (uint32_t e : version_entry_) ++first[e + 1];
    for (size_t e = 0; e < x.size(); ++e) first[e + 1] += first[e];
    // version_entry_ becomes each version's destination.
    std::vector<uint32_t> next(first.begin(), first.end() - 1);
    for (uint32_t& e : version_entry_) e = next[e]++;
    std::vector<uint32_t>().swap(next);
    for (size_t i = 0; i < version_entry_.size(); ++i) {
      while (version_entry_[i] != i) {
        uint32_t to = version_entry_[i];
        std::swap(x.versions_[i], x.versions_[to]);
        std::swap(version_entry_[i], version_entry_[to]);
      }
    }
    std::vector<uint32_t>().swap(version_entry_);
    for (size_t e = 0; e < x.size(); ++e) {
      auto begin = x.versions_.begin() + first[e];
      auto current_end = std::find_if(begin, x.versions_.begin() + first[e + 1],
                                      [](const SearchIndex::Version& v) { return v.root != 0; });
      std::reverse(begin, current_end);
    }
    x.versions_.shrink_to_fit();
  }

  std::shared_ptr<SearchIndex> index_;
  std::vector<uint32_t> slots_;  // open addressing on keys: entry + 1, 0 when free
  std::vector<uint32_t> version_entry_;
  std::unordered_map<std::string, uint32_t> dir_ids_;
  uint32_t last_dir_ = 0;
};

std::string SearchIndex::rel(size_t i) const {
  uint32_t d = dir_[i] & ~kInLatestBit;
  std::string_view name = names_.view(name_pos_[i], name_len_[i]);
  if (d == 0) return std::string(name);
  std::string out(dirs_.view(dir_pos_[d], dir_len_[d]));
  out += '\\';
  out += name;
  return out;
}

IndexVersion SearchIndex::version(size_t i, size_t k) const {
  const Version& v = versions_[first_version_[i] + k];
  const Root& root = roots_[v.root];
  std::string path = join_path(root.path, v.own_rel == kNoOwnRel ? rel(i) : own_rels_[v.own_rel]);
  return {std::move(path), root.when, v.size, v.modified};
}

IndexEntry SearchIndex::entry(size_t i) const {
  IndexEntry e;
  e.rel = rel(i);
  e.key = std::string(key(i));
  for (size_t k = 0; k < version_count(i); ++k) e.versions.push_back(version(i, k));
  e.name_start = name_start(i);
  e.in_latest = in_latest(i);
  return e;
}

size_t SearchIndex::memory_bytes() const {
  auto bytes = [](const auto& v) { return v.capacity() * sizeof(v[0]); };
  size_t n = sizeof(*this) + folder_.capacity();
  for (const Root& r : roots_) n += sizeof(r) + r.path.capacity();
  for (const std::string& s : own_rels_) n += sizeof(s) + s.capacity();
  n += keys_.memory_bytes() + names_.memory_bytes() + dirs_.memory_bytes();
  n += bytes(key_pos_) + bytes(key_len_) + bytes(name_start_) + bytes(name_pos_) +
       bytes(name_len_) + bytes(dir_) + bytes(dir_pos_) + bytes(dir_len_) + bytes(first_version_) +
       bytes(versions_);
  return n;
}

namespace {


bool is_partial(std::string_view name) { return name.ends_with(kPartialSuffix); }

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
                const std::function<void(std::string_view rel, std::string_view path,
                                         const platform::FileInfo& info)>& visit) {
  auto& m = platform::machine();
  struct Folder {
    std::string path, rel;
  };
  std::vector<Folder> stack{{std::string(root), ""}};
  while (!stack.empty()) {
    Folder folder = std::move(stack.back());
    stack.pop_back();
    // Only type, size and time are read, so the cheaper listing serves.
    auto entries = m.list_dir(folder.path, false);
    if (!entries) continue;
    for (const platform::FileInfo& e : *entries) {
      if (folder.rel.empty() && skip_top && equals_ascii_ci(e.name, *skip_top)) continue;
      std::string rel = join_rel(folder.rel, e.name);
      std::string path = join_path(folder.path, e.name);
      if (e.is_dir() && !e.is_link()) {
        stack.push_back({std::move(path), std::move(rel)});
      } else if (!is_partial(e.name)) {
        visit(rel, path, e);
      }
    }
  }
}

std::shared_ptr<const SearchIndex> build_search_index(std::string_view backup_folder,
                                                      std::vector<Source> sources) {
  IndexBuilder builder(std::string(backup_folder), std::move(sources));
  uint32_t current = builder.add_root(0, std::string(backup_folder));
  walk_files(backup_folder, kOlderCopies,
             [&](std::string_view rel, std::string_view, const platform::FileInfo& info) {
               builder.add_version(rel, info, current);
             });
  std::vector<OlderCopySet> sets = list_older_copies(backup_folder);
  for (auto set = sets.rbegin(); set != sets.rend(); ++set) {
    uint32_t root = builder.add_root(set->time, set->path);
    walk_files(set->path, std::nullopt,
               [&](std::string_view rel, std::string_view, const platform::FileInfo& info) {
                 builder.add_version(rel, info, root);
               });
  }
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

}  // namespace hv
