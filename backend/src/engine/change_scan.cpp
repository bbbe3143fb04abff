#include "engine/change_scan.h"

#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

#include "engine/file_time.h"
#include "engine/older_copies.h"
#include "places/skip_rules.h"
#include "platform/machine.h"
#include "util/unicode.h"
#include "util/win_path.h"

namespace hv {
namespace {

using platform::FileInfo;

constexpr uint64_t kMissingListLimit = 201;
constexpr int64_t kSameTimeMs = 2000;

bool is_link(const FileInfo& e) {
  return e.is_reparse() && platform::is_name_surrogate(e.reparse_tag);
}

bool is_online_only(const FileInfo& e) { return (e.attributes & kOnlineOnlyBits) != 0; }

// One listing of a folder of the current copy, looked up by name without regard to case (an
// exact name first), so each backup copy costs no call of its own.
class CopyFolder {
 public:
  explicit CopyFolder(std::string dir) : dir_(std::move(dir)) {
    auto entries = platform::machine().list_dir(dir_, false);
    if (!entries) return;
    entries_ = std::move(*entries);
    for (size_t i = 0; i < entries_.size(); ++i) by_lower_.emplace(to_lower(entries_[i].name), i);
  }

  // The copy's metadata with links followed, or nothing when it cannot be read.
  std::optional<FileInfo> find(const std::string& name) const {
    auto [first, last] = by_lower_.equal_range(to_lower(name));
    if (first == last) return std::nullopt;
    size_t pick = first->second;
    for (auto it = first; it != last; ++it) {
      if (entries_[it->second].name == name) pick = it->second;
    }
    const FileInfo& e = entries_[pick];
    if (!e.is_reparse()) return e;
    auto followed = platform::machine().metadata(join_path(dir_, e.name), true);
    if (!followed) return std::nullopt;
    return *followed;
  }

 private:
  std::string dir_;
  std::vector<FileInfo> entries_;
  std::unordered_multimap<std::string, size_t> by_lower_;
};

struct Walk {
  std::string dir;
  std::string rel;
};

class Scanner {
 public:
  Scanner(std::string_view backup, const std::vector<Source>& sources, bool cloud_fetch,
          bool delete_partials)
      : backup_(backup),
        backup_key_(path_key(backup)),
        sources_(sources),
        cloud_fetch_(cloud_fetch),
        delete_partials_(delete_partials) {}

  ScanResult run() {
    for (const Source& source : sources_) scan_source(source);
    return std::move(result_);
  }

 private:
  void scan_source(const Source& source) {
    auto& m = platform::machine();
    auto info = m.metadata(source.path, true);
    if (!info || !info->is_dir()) {
      skip_source(source.path + ": this folder was not found, so it was skipped this time.");
      return;
    }
    if (path_is_within(source.path, backup_)) {
      // Backing it up would copy the backup into itself, doubling it every run.
      skip_source(source.path + ": this folder is inside the backup, so it was skipped.");
      return;
    }
    SourceStat stat;
    std::unordered_set<std::string> seen;
    walk_pc(source, stat, seen);
    result_.per_source.push_back(stat);
    walk_backup(source, seen);
  }

  void skip_source(std::string problem) {
    SourceStat stat;
    stat.not_found = true;
    result_.per_source.push_back(stat);
    result_.problems.push_back(std::move(problem));
  }

  void walk_pc(const Source& source, SourceStat& stat, std::unordered_set<std::string>& seen) {
    auto& m = platform::machine();
    std::vector<Walk> stack{{source.path, source.rel}};
    while (!stack.empty()) {
      Walk w = std::move(stack.back());
      stack.pop_back();
      auto entries = m.list_dir(w.dir);
      if (!entries) {
        uint32_t code = entries.error().code;
        bool gone = code == win::kFileNotFound || code == win::kPathNotFound;
        if (!(gone && w.dir == source.path)) {
          result_.problems.push_back(w.dir + ": could not open this folder (" +
                                     entries.error().message() + ").");
        }
        continue;
      }
      std::optional<CopyFolder> copies;  // listed when the folder's first file needs it
      for (const FileInfo& e : *entries) {
        if (is_link(e)) continue;
        std::string full = join_path(w.dir, e.name);
        if (is_skipped(full, e.name, e.is_dir())) continue;
        if (path_key(full) == backup_key_) continue;
        std::string rel = join_rel(w.rel, e.name);
        if (e.is_dir()) {
          stack.push_back({std::move(full), std::move(rel)});
          continue;
        }
        if (!source_accepts(source, e.name)) continue;
        seen.insert(to_lower(rel));
        bool online_only = is_online_only(e);
        ++result_.total_files;
        result_.total_bytes += e.size;
        ++stat.files;
        stat.bytes += e.size;
        if (online_only) {
          ++stat.online_only;
          stat.online_only_bytes += e.size;
        }
        if (!copies) copies.emplace(w.rel.empty() ? backup_ : join_path(backup_, w.rel));
        std::optional<FileInfo> copy = copies->find(e.name);
        bool plain = copy && !copy->is_dir() && !is_link(*copy);
        if (plain && copy->size == e.size &&
            std::llabs(filetime_to_ms(copy->last_write) - filetime_to_ms(e.last_write)) <=
                kSameTimeMs) {
          continue;
        }
        bool fetch = false;
        if (online_only) {
          if (!cloud_fetch_) {
            if (!copy) ++stat.left_out;
            continue;
          }
          fetch = true;
        }
        add_copy(stat, FileToCopy{std::move(full), std::move(rel), e.size, plain, fetch});
      }
    }
  }

  void add_copy(SourceStat& stat, FileToCopy file) {
    result_.needed_bytes += file.size;
    ++stat.to_copy;
    ++(file.changed ? result_.changed_files : result_.new_files);
    if (file.fetch) {
      ++result_.fetch_files;
      result_.fetch_bytes += file.size;
    }
    result_.to_copy.push_back(std::move(file));
  }

  void walk_backup(const Source& source, const std::unordered_set<std::string>& seen) {
    auto& m = platform::machine();
    std::unordered_set<std::string> reserved = {to_lower(kOlderCopies), "phones"};
    if (source.rel.empty()) {
      for (const Source& other : sources_) {
        if (!other.rel.empty()) reserved.insert(to_lower(other.rel));
      }
    }
    std::string top = source.rel.empty() ? backup_ : join_path(backup_, source.rel);
    std::vector<Walk> stack{{top, source.rel}};
    std::vector<std::string> candidates;
    uint64_t total = 0;
    while (!stack.empty()) {
      Walk w = std::move(stack.back());
      stack.pop_back();
      bool at_top = source.rel.empty() && w.dir == top;
      auto entries = m.list_dir(w.dir, false);
      if (!entries) continue;
      for (const FileInfo& e : *entries) {
        if (at_top && name_set_contains(reserved, to_lower(e.name))) continue;
        std::string full = join_path(w.dir, e.name);
        if (e.is_dir() && !is_link(e)) {
          stack.push_back({std::move(full), join_rel(w.rel, e.name)});
          continue;
        }
        if (e.name.ends_with(kPartialSuffix)) {
          if (delete_partials_) (void)m.remove_file(full);
          continue;
        }
        if (!source_accepts(source, e.name)) continue;
        ++total;
        std::string rel = join_rel(w.rel, e.name);
        if (seen.contains(to_lower(rel))) continue;
        if (!is_skipped(full, e.name, false)) candidates.push_back(std::move(rel));
      }
    }
    uint64_t count = candidates.size();
    if (count < kMissingListLimit || 2 * count <= total) {
      for (auto& rel : candidates) result_.missing.push_back(std::move(rel));
    } else {
      // So many gone at once looks like a folder that is offline, not files the user deleted.
      result_.problems.push_back(source.path + ": " + std::to_string(count) +
                                 " files seem to be missing from this folder on the PC, so "
                                 "their copies in the backup were left as they are.");
    }
  }

  std::string backup_;
  std::string backup_key_;
  const std::vector<Source>& sources_;
  bool cloud_fetch_;
  bool delete_partials_;
  ScanResult result_;
};

}  // namespace

ScanResult scan_changes(std::string_view backup_folder, const std::vector<Source>& sources,
                        bool cloud_fetch, Locked<Progress>& progress, bool delete_partials) {
  progress.with([](Progress& p) { p.title = "Looking for new and changed files"; });
  return Scanner(backup_folder, sources, cloud_fetch, delete_partials).run();
}

}  // namespace hv
