// Lays out the copies of one build as a SearchIndex. Used by the build and by bringing an index up
// to date after a run; one thread at a time.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/file_time.h"
#include "engine/search_index.h"
#include "places/skip_rules.h"
#include "platform/files.h"
#include "util/search_text.h"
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
    add_copy(rel_dir, info.name, info.size, filetime_to_ms(info.last_write) / 1000, root);
  }

  // From here on copies come file by file, all of a file's together and the sets' in their order
  // in the index (newest first), so they go straight into place, with no arranging and no key
  // table: a build of an index from another takes little more memory than the two.
  // Only before the first copy.
  void take_files_whole() {
    index_->first_version_.assign(1, 0);
    std::vector<uint32_t>().swap(slots_);
    whole_files_ = true;
  }

  // The same for a copy known by its facts: `modified` in whole Unix seconds (0 before 1970).
  // Several copies in the current copy of one entry come out last added first.
  void add_copy(std::string_view rel_dir, std::string_view name, uint64_t size, int64_t modified,
                uint32_t root) {
    SearchIndex& x = *index_;
    uint32_t dir = rel_dir.empty() ? 0 : dir_id(rel_dir);
    uint32_t entry = find_or_add(dir, name);
    bool own_rel = (x.dir_[entry] & SearchIndex::kDirMask) != dir || own_name(entry) != name;
    if (root == 0) x.dir_[entry] |= SearchIndex::kInLatestBit;
    if (whole_files_) {
      // The entry is the last one made; its copies end where the index's end.
      if (x.first_version_.size() == x.size()) x.first_version_.push_back(x.versions_.size());
      auto place = static_cast<uint32_t>(root == 0 ? x.first_version_[entry] : x.versions_.size());
      auto modified_bits = static_cast<uint64_t>(std::max<int64_t>(modified, 0));
      x.versions_.insert(x.versions_.begin() + place,
                         {size, modified_bits << 23 | uint64_t{root} << 1 | (own_rel ? 1u : 0u)});
      // The entry's own paths from `place` on move up one.
      auto own = std::lower_bound(x.own_rels_.begin(), x.own_rels_.end(), place,
                                  [](const auto& o, uint32_t p) { return o.first < p; });
      for (auto moved = own; moved != x.own_rels_.end(); ++moved) ++moved->first;
      if (own_rel) x.own_rels_.emplace(own, place, join_rel(rel_dir, name));
      ++x.first_version_.back();
      return;
    }
    if (own_rel) {
      own_rels_.emplace_back(static_cast<uint32_t>(versions_.size()), join_rel(rel_dir, name));
    }
    versions_.push_back(
        {size, static_cast<uint64_t>(std::max<int64_t>(modified, 0)), root, own_rel});
    version_entry_.push_back(entry);
  }

  std::shared_ptr<const SearchIndex> finish(int64_t built_ms) {
    SearchIndex& x = *index_;
    x.built_ms_ = built_ms;
    if (whole_files_) {
      x.versions_.shrink_to_fit();
      x.own_rels_.shrink_to_fit();
    } else {
      arrange_versions();
    }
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
    auto entry = static_cast<uint32_t>(x.size());
    if (whole_files_) {
      // Each file comes once, so only the last entry can be its.
      if (entry != 0 && x.dir_key_id(entry - 1) == dir_key && x.name_key(entry - 1) == name_key) {
        return entry - 1;
      }
    } else {
      size_t mask = slots_.size() - 1;
      size_t i = key_hash(dir_key, name_key) & mask;
      for (; slots_[i] != 0; i = (i + 1) & mask) {
        uint32_t e = slots_[i] - 1;
        if (x.dir_key_id(e) == dir_key && x.name_key(e) == name_key) return e;
      }
      slots_[i] = entry + 1;
    }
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
    if (!whole_files_ && 2 * x.size() > slots_.size()) grow();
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
  bool whole_files_ = false;
};

}  // namespace hv
