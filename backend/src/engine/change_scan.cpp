#include "engine/change_scan.h"

#include <algorithm>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "engine/ahead_pool.h"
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


bool is_online_only(const FileInfo& e) { return (e.attributes & kOnlineOnlyBits) != 0; }

// One listing of a folder of the current copy, looked up by name without regard to case (an
// exact name first), so each backup copy costs no call of its own.
class CopyFolder {
 public:
  explicit CopyFolder(const std::string& dir) : dir_(dir) {
    auto entries = platform::machine().list_dir(dir_, false);
    if (!entries) return;
    entries_ = std::move(*entries);
    for (size_t i = 0; i < entries_.size(); ++i) by_lower_.emplace(to_lower(entries_[i].name), i);
  }

  const std::vector<FileInfo>& entries() const { return entries_; }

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

// A folder of the PC and its folder in the backup, listed together.
struct Listing {
  platform::OsResult<std::vector<FileInfo>> entries;
  std::unique_ptr<CopyFolder> copies;
};

Listing list_both(const std::string& pc_dir, const std::string& backup_dir) {
  Listing l{platform::machine().list_dir(pc_dir), nullptr};
  if (l.entries) l.copies = std::make_unique<CopyFolder>(backup_dir);
  return l;
}

struct Walk {
  std::string dir;
  std::string rel;
  std::optional<std::future<Listing>> ahead = {};  // its listing, when read ahead
};

// Listings read ahead but not yet taken, at most; beyond that a folder is listed when reached.
constexpr size_t kMaxAhead = 256;

size_t ahead_threads() {
  size_t cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores, 2, 4);
}

// What one Source's walk gathers of its copies in the backup.
struct BackupSide {
  std::unordered_set<std::string> seen;     // lower-cased rels of the Source's files on the PC
  std::unordered_set<std::string> visited;  // lower-cased rels of folders listed on both sides
  std::unordered_set<std::string> reserved;
  std::vector<Walk> orphans;  // folders of the backup whose PC folder was not walked
  std::vector<std::string> candidates;
  uint64_t total = 0;
};

// The PC side and the backup side of each folder are read together: one listing of each, and
// a backup folder with no folder on the PC is walked on its own afterwards.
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
    BackupSide side;
    side.reserved = {to_lower(kOlderCopies), "phones"};
    if (source.rel.empty()) {
      for (const Source& other : sources_) {
        if (!other.rel.empty()) side.reserved.insert(to_lower(other.rel));
      }
    }
    walk(source, stat, side);
    result_.per_source.push_back(stat);
    walk_orphans(source, side);
    missing_rule(source, side);
  }

  void skip_source(std::string problem) {
    SourceStat stat;
    stat.not_found = true;
    result_.per_source.push_back(stat);
    result_.problems.push_back(std::move(problem));
  }

  std::string backup_dir(const std::string& rel) const {
    return rel.empty() ? backup_ : join_path(backup_, rel);
  }

  void walk(const Source& source, SourceStat& stat, BackupSide& side) {
    std::vector<Walk> stack;
    stack.push_back({source.path, source.rel, std::nullopt});
    size_t ahead = 0;
    while (!stack.empty()) {
      Walk w = std::move(stack.back());
      stack.pop_back();
      if (w.ahead) --ahead;
      Listing listing = w.ahead ? w.ahead->get() : list_both(w.dir, backup_dir(w.rel));
      auto& entries = listing.entries;
      if (!entries) {
        uint32_t code = entries.error().code;
        bool gone = code == win::kFileNotFound || code == win::kPathNotFound;
        if (!(gone && w.dir == source.path)) {
          result_.problems.push_back(w.dir + ": could not open this folder (" +
                                     entries.error().message() + ").");
        }
        // Nothing of it is seen, so its copies are all looked at as gone.
        side.orphans.push_back({backup_dir(w.rel), w.rel});
        continue;
      }
      side.visited.insert(to_lower(w.rel));
      const CopyFolder& copies = *listing.copies;
      std::unordered_set<std::string> walked;  // lower-cased names of the folders pushed
      for (const FileInfo& e : *entries) {
        if (e.is_link()) continue;
        std::string full = join_path(w.dir, e.name);
        if (is_skipped(full, e.name, e.is_dir())) continue;
        if (path_key(full) == backup_key_) continue;
        std::string rel = join_rel(w.rel, e.name);
        if (e.is_dir()) {
          walked.insert(to_lower(e.name));
          stack.push_back({std::move(full), std::move(rel), std::nullopt});
          continue;
        }
        if (!source_accepts(source, e.name)) continue;
        side.seen.insert(to_lower(rel));
        bool online_only = is_online_only(e);
        ++result_.total_files;
        result_.total_bytes += e.size;
        ++stat.files;
        stat.bytes += e.size;
        if (online_only) {
          ++stat.online_only;
          stat.online_only_bytes += e.size;
        }
        std::optional<FileInfo> copy = copies.find(e.name);
        bool plain = copy && !copy->is_dir() && !copy->is_link();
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
      // The walk takes the last pushed first: read the folders nearest the top ahead.
      for (size_t i = stack.size(), seen = 0; i > 0 && ahead < kMaxAhead && seen < 2 * kMaxAhead;
           --i, ++seen) {
        Walk& next = stack[i - 1];
        if (next.ahead) continue;
        next.ahead = pool_.submit<Listing>(
            [dir = next.dir, copy_dir = backup_dir(next.rel)] { return list_both(dir, copy_dir); });
        ++ahead;
      }
      bool at_top = source.rel.empty() && w.dir == source.path;
      for (const FileInfo& b : copies.entries()) {
        std::string lower = to_lower(b.name);
        if (at_top && name_set_contains(side.reserved, lower)) continue;
        if (b.is_dir() && !b.is_link()) {
          if (!walked.contains(lower)) {
            side.orphans.push_back({join_path(backup_dir(w.rel), b.name), join_rel(w.rel, b.name)});
          }
          continue;
        }
        backup_file(source, side, join_path(backup_dir(w.rel), b.name), b.name, w.rel);
      }
    }
  }

  // Walks the backup folders no PC folder stood for; every copy in them is looked at as gone.
  void walk_orphans(const Source& source, BackupSide& side) {
    auto& m = platform::machine();
    std::vector<Walk> stack = std::move(side.orphans);
    while (!stack.empty()) {
      Walk w = std::move(stack.back());
      stack.pop_back();
      if (!side.visited.insert(to_lower(w.rel)).second) continue;
      auto entries = m.list_dir(w.dir, false);
      if (!entries) continue;
      bool at_top = source.rel.empty() && w.rel.empty();
      for (const FileInfo& e : *entries) {
        if (at_top && name_set_contains(side.reserved, to_lower(e.name))) continue;
        std::string full = join_path(w.dir, e.name);
        if (e.is_dir() && !e.is_link()) {
          stack.push_back({std::move(full), join_rel(w.rel, e.name)});
          continue;
        }
        backup_file(source, side, full, e.name, w.rel);
      }
    }
  }

  // One file of the backup: a leftover partial copy goes; any other may be a copy whose file
  // is gone from the PC.
  void backup_file(const Source& source, BackupSide& side, const std::string& full,
                   const std::string& name, const std::string& prefix) {
    if (name.ends_with(kPartialSuffix)) {
      if (delete_partials_) (void)platform::machine().remove_file(full);
      return;
    }
    if (!source_accepts(source, name)) return;
    ++side.total;
    std::string rel = join_rel(prefix, name);
    if (side.seen.contains(to_lower(rel))) return;
    if (!is_skipped(full, name, false)) side.candidates.push_back(std::move(rel));
  }

  void missing_rule(const Source& source, BackupSide& side) {
    // A PC folder walked after this copy's folder was read may still have seen it.
    std::erase_if(side.candidates,
                  [&](const std::string& rel) { return side.seen.contains(to_lower(rel)); });
    uint64_t count = side.candidates.size();
    if (count < kMissingListLimit || 2 * count <= side.total) {
      for (auto& rel : side.candidates) result_.missing.push_back(std::move(rel));
    } else {
      // So many gone at once looks like a folder that is offline, not files the user deleted.
      result_.problems.push_back(source.path + ": " + std::to_string(count) +
                                 " files seem to be missing from this folder on the PC, so "
                                 "their copies in the backup were left as they are.");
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

  std::string backup_;
  std::string backup_key_;
  const std::vector<Source>& sources_;
  bool cloud_fetch_;
  bool delete_partials_;
  ScanResult result_;
  AheadPool pool_{ahead_threads()};
};

}  // namespace

ScanResult scan_changes(std::string_view backup_folder, const std::vector<Source>& sources,
                        bool cloud_fetch, Locked<Progress>& progress, bool delete_partials) {
  progress.with([](Progress& p) { p.title = "Looking for new and changed files"; });
  return Scanner(backup_folder, sources, cloud_fetch, delete_partials).run();
}

}  // namespace hv
