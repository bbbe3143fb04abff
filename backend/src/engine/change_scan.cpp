#include "engine/change_scan.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "engine/file_time.h"
#include "engine/older_copies.h"
#include "places/skip_rules.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/volumes.h"
#include "util/file_gone.h"
#include "util/unicode.h"
#include "util/win_path.h"

namespace hv {
namespace {

using platform::FileInfo;

// Problems name paths as the user's file manager shows them.
std::string shown(std::string_view path) { return platform::path_as_shown(path); }

constexpr uint64_t kMissingListLimit = 201;
constexpr size_t kNone = static_cast<size_t>(-1);
// Listings read ahead but not yet taken, at most; beyond that a folder is listed when reached.
constexpr size_t kMaxAhead = 256;

bool is_online_only(const FileInfo& e) { return (e.attributes & platform::attr::kOnlineOnly) != 0; }
bool is_real_folder(const FileInfo& e) { return e.is_dir() && !e.is_link(); }

// A folder of the PC and the folder of the backup that holds its copies, listed together.
struct Listing {
  platform::OsResult<std::vector<FileInfo>> pc;
  std::vector<FileInfo> copies;  // empty when there is no copy folder or it cannot be listed
};

Listing list_pair(const std::string& pc_dir, const std::optional<std::string>& copy_dir) {
  auto& m = platform::files();
  Listing l{m.list_dir(pc_dir), {}};
  if (l.pc && copy_dir) {
    // Only type, size and time of the copies matter, so the cheaper listing serves.
    if (auto copies = m.list_dir(*copy_dir, false)) l.copies = std::move(*copies);
  }
  return l;
}

// What the copy of a folder is to keep of it (kept_folders.h), or what a copy has of it now.
struct FolderFacts {
  std::optional<uint32_t> bits;
  uint64_t last_write = 0;
};

FolderFacts facts_of(const FileInfo& folder) { return {folder.permissions, folder.last_write}; }

// A folder of the PC still to be walked.
struct PcFolder {
  std::string dir;                           // on the PC
  std::string rel;                           // from the PC's names: where its files are copied to
  std::optional<std::string> copy_rel = {};  // its folder in the backup, by its stored names
  std::string copy_dir = {};                 // that folder's path, when there is one
  // The copy folder is one of the backup's own: files are looked up in it, but nothing else
  // it holds is ever taken for a copy of this folder's files.
  bool held = false;
  std::optional<Ahead<Listing>> ahead = {};  // its listing, when read ahead
  FolderFacts facts = {};
  std::optional<FolderFacts> copy_facts = {};  // when the copy folder is there
};

// An entry of a PC folder that the Source takes.
struct PcEntry {
  const FileInfo* info;
  std::string path;
};

// A copy, or a folder of copies, that no entry of the PC stands for.
struct CopyLeft {
  std::string path;
  std::string rel;
};

// Which copy stands for which entry of a PC folder.
struct Pairing {
  std::vector<size_t> copy_of;    // per PC entry: its copy, or kNone
  std::vector<size_t> twin_kept;  // per PC entry left out: the twin kept in its place, or kNone
  std::vector<size_t> pc_of;      // per copy: its PC entry, or kNone

  void pair(size_t i, size_t c) {
    copy_of[i] = c;
    pc_of[c] = i;
  }
};

// Where the place cannot hold two names that differ only in letter case, keeps one entry of
// each such group of the PC (`folded`: their names case-folded): the one whose name is stored
// there already, else the first in name order. The others are left out, so no file is ever
// copied over its twin's copy.
void leave_out_twins(const std::vector<PcEntry>& pc, const std::vector<std::string>& folded,
                     const std::unordered_map<std::string_view, size_t>& stored, Pairing& p) {
  auto rather = [&](size_t a, size_t b) {
    bool sa = stored.contains(pc[a].info->name), sb = stored.contains(pc[b].info->name);
    if (sa != sb) return sa;
    return pc[a].info->name < pc[b].info->name;
  };
  std::unordered_map<std::string_view, size_t> kept;
  kept.reserve(pc.size());
  std::vector<size_t> left;
  for (size_t i = 0; i < pc.size(); ++i) {
    auto [it, added] = kept.emplace(folded[i], i);
    if (added) continue;
    if (rather(i, it->second)) {
      left.push_back(it->second);
      it->second = i;
    } else {
      left.push_back(i);
    }
  }
  for (size_t i : left) {
    p.twin_kept[i] = kept.at(folded[i]);
    if (p.copy_of[i] != kNone) p.pc_of[p.copy_of[i]] = kNone;
    p.copy_of[i] = kNone;
  }
}

// Pairs the PC entries still without a copy with the free copies of the same name without
// regard to case (a file renamed only in case keeps its copy), in name order on both sides.
void pair_without_case(const std::vector<PcEntry>& pc, const std::vector<std::string>& folded,
                       const std::vector<FileInfo>& copies, Pairing& p) {
  std::vector<size_t> waiting;
  for (size_t i = 0; i < pc.size(); ++i) {
    if (p.copy_of[i] == kNone && p.twin_kept[i] == kNone) waiting.push_back(i);
  }
  if (waiting.empty()) return;
  std::unordered_multimap<std::string, size_t> unpaired;
  for (size_t c = 0; c < copies.size(); ++c) {
    if (p.pc_of[c] == kNone) unpaired.emplace(fold_case(copies[c].name), c);
  }
  if (unpaired.empty()) return;
  auto by_name = [&](size_t a, size_t b) { return pc[a].info->name < pc[b].info->name; };
  std::sort(waiting.begin(), waiting.end(), by_name);
  for (size_t i : waiting) {
    auto [first, last] = unpaired.equal_range(folded[i]);
    auto pick = first;
    for (auto it = first; it != last; ++it) {
      if (copies[it->second].name < copies[pick->second].name) pick = it;
    }
    if (pick == last) continue;
    p.pair(i, pick->second);
    unpaired.erase(pick);
  }
}

// Which copy of a folder's copy folder stands for which entry of the PC folder: the exact
// name first, then the name without regard to case.
Pairing pair_names(const std::vector<PcEntry>& pc, const std::vector<FileInfo>& copies,
                   bool case_twins_fit) {
  Pairing p{std::vector<size_t>(pc.size(), kNone), std::vector<size_t>(pc.size(), kNone),
            std::vector<size_t>(copies.size(), kNone)};
  std::unordered_map<std::string_view, size_t> stored;
  stored.reserve(copies.size());
  for (size_t c = 0; c < copies.size(); ++c) stored.emplace(copies[c].name, c);
  bool all_paired = true;
  for (size_t i = 0; i < pc.size(); ++i) {
    auto it = stored.find(pc[i].info->name);
    if (it == stored.end()) {
      all_paired = false;
      continue;
    }
    p.pair(i, it->second);
  }
  if (all_paired && case_twins_fit) return p;
  // Full case folding, so every name a place that ignores case takes for one ("Straße" and
  // "STRASSE", "ΟΔΟΣ" and "οδοσ") is one here.
  std::vector<std::string> folded(pc.size());
  for (size_t i = 0; i < pc.size(); ++i) folded[i] = fold_case(pc[i].info->name);
  if (!case_twins_fit) leave_out_twins(pc, folded, stored, p);
  pair_without_case(pc, folded, copies, p);
  return p;
}

// Each Source's folder on the PC is compared with its copy in the backup in two walks. The
// walk of the PC lists each PC folder together with its copy folder and pairs their entries;
// what no PC entry stands for is left to the walk of the backup, which decides whether it
// belongs to a file gone from the PC.
class Scanner {
 public:
  Scanner(std::string_view backup, const std::vector<Source>& sources, bool cloud_fetch,
          bool delete_partials, const ThreadMaker& start)
      : backup_(backup),
        backup_key_(path_key(backup)),
        sources_(sources),
        cloud_fetch_(cloud_fetch),
        delete_partials_(delete_partials),
        case_twins_fit_(platform::files().names_differ_by_case(backup)),
        known_links_(known_folder_keys()),
        pool_(ahead_threads(), start) {}

  ScanResult run() {
    for (const Source& source : sources_) scan_source(source);
    return std::move(result_);
  }

 private:
  // What the walks of one Source gather.
  struct SourceWalk {
    const Source& source;
    SourceStat stat = {};
    std::unordered_set<std::string> reserved = {};  // lower-cased names at the top
    std::vector<CopyLeft> copies_left = {};         // files of the backup no PC file stood for
    std::vector<CopyLeft> folders_left = {};        // folders of the backup no PC folder stood for
    std::vector<std::string> candidates = {};       // copies whose file seems gone (M of them)
    uint64_t copies_counted = 0;                    // T: copies of files the Source takes
    FolderFacts top = {};                           // of the Source's folder
  };

  void scan_source(const Source& source) {
    auto& m = platform::files();
    auto info = m.metadata(source.path, true);
    if (!info || !info->is_dir()) {
      skip_source(shown(source.path) + ": this folder was not found, so it was skipped this time.");
      return;
    }
    if (path_is_within(source.path, backup_)) {
      // Backing it up would copy the backup into itself, doubling it every run.
      skip_source(shown(source.path) + ": this folder is inside the backup, so it was skipped.");
      return;
    }
    SourceWalk w{source};
    w.top = facts_of(*info);
    w.reserved = {to_lower(kOlderCopies), "phones", std::string(kBackupLockName)};
    for (const Source& other : sources_) {
      if (!other.rel.empty()) w.reserved.insert(to_lower(other.rel));
    }
    walk_pc(w);
    result_.per_source.push_back(w.stat);
    walk_backup(w);
    missing_rule(w);
  }

  // The user's own folders (Documents, Music, ...), which may be links to another disk.
  static std::unordered_set<std::string> known_folder_keys() {
    using platform::KnownFolder;
    std::unordered_set<std::string> keys;
    for (KnownFolder k : {KnownFolder::kDesktop, KnownFolder::kDocuments, KnownFolder::kPictures,
                          KnownFolder::kMusic, KnownFolder::kVideos, KnownFolder::kDownloads}) {
      if (auto path = platform::desktop().known_folder(k)) keys.insert(path_key(*path));
    }
    return keys;
  }

  void skip_source(std::string problem) {
    SourceStat stat;
    stat.not_found = true;
    result_.per_source.push_back(stat);
    result_.problems.push_back(std::move(problem));
  }

  // The reserved rule. At the top of a Source whose copy is the top of the backup folder,
  // "Older copies", "Phones", the folder's lock and the other Sources' folders belong to the
  // backup itself: nothing in them is ever compared with a PC folder's entries or becomes
  // missing. (A PC folder of such a name still finds its own files' copies there.)
  bool belongs_to_backup(const SourceWalk& w, const PcFolder& f, std::string_view name) const {
    if (f.held) return true;
    return w.source.rel.empty() && f.copy_rel->empty() &&
           name_set_contains(w.reserved, to_lower(name));
  }

  static std::optional<std::string> copy_dir(const PcFolder& f) {
    if (!f.copy_rel) return std::nullopt;
    return f.copy_dir;
  }

  // The walk of the PC: every folder of the Source, depth first, each with its copy folder.
  void walk_pc(SourceWalk& w) {
    std::vector<PcFolder> stack;
    std::string top = w.source.rel.empty() ? backup_ : join_path(backup_, w.source.rel);
    std::optional<FolderFacts> top_copy;
    if (auto there = platform::files().metadata(top, false); there && is_real_folder(*there)) {
      top_copy = facts_of(*there);
    }
    stack.push_back({w.source.path, w.source.rel, w.source.rel, std::move(top)});
    stack.back().facts = w.top;
    stack.back().copy_facts = top_copy;
    size_t ahead = 0;
    while (!stack.empty()) {
      PcFolder f = std::move(stack.back());
      stack.pop_back();
      if (f.ahead) --ahead;
      Listing listing = f.ahead ? f.ahead->take() : list_pair(f.dir, copy_dir(f));
      if (!listing.pc) {
        not_listed(w, f, listing.pc.error());
        continue;
      }
      std::vector<PcEntry> pc = entries_taken(w.source, f.dir, *listing.pc);
      // An empty folder is kept too; a Source that takes only some files keeps no folders.
      if (pc.empty() && !w.source.ext) result_.folders_to_make.push_back(f.rel);
      Pairing pairing = pair_names(pc, listing.copies, case_twins_fit_);
      // Whether the run changes the copy folder: makes a folder in it, copies files into it
      // or moves copies out of it.
      bool changed = false;
      const size_t copying = result_.to_copy.size();
      const size_t left = w.copies_left.size() + w.folders_left.size();
      for (size_t i = 0; i < pc.size(); ++i) {
        size_t c = pairing.copy_of[i];
        const FileInfo* copy = c == kNone ? nullptr : &listing.copies[c];
        if (pairing.twin_kept[i] != kNone) {
          twin_left_out(pc[i], *pc[pairing.twin_kept[i]].info);
        } else if (pc[i].info->is_dir()) {
          stack.push_back(sub_folder(w, f, pc[i], copy));
          changed = changed || !stack.back().copy_facts;
          if (stack.back().copy_rel && copy->name != pc[i].info->name) {
            result_.folders_named_otherwise = true;
          }
        } else {
          pc_file(w, f, pc[i], copy);
        }
      }
      read_ahead(stack, ahead);
      hand_over_copies_left(w, f, pc, listing.copies, pairing);
      changed = changed || result_.to_copy.size() != copying ||
                w.copies_left.size() + w.folders_left.size() != left;
      keep_folder(f, changed);
    }
  }

  // The copy of a folder keeps its bits and time: set where they differ, and its time again
  // where the run changes it. The backup's own folders are never the PC's.
  void keep_folder(const PcFolder& f, bool changed) {
    if (f.held) return;
    std::optional<uint32_t> bits = kept_folder_bits(f.facts.bits);
    const std::optional<FolderFacts>& copy = f.copy_facts;
    bool bits_differ = copy && bits && copy->bits && *copy->bits != *bits;
    bool time_differs = !copy || !same_time_kept(f.facts.last_write, copy->last_write);
    if (!changed && !bits_differ && !time_differs) return;
    result_.folders_kept.push_back({f.rel, bits, f.facts.last_write, bits_differ});
  }

  // A PC folder that cannot be listed says nothing about its files, so its copies stay as
  // they are: its copy folder is not handed to the walk of the backup.
  void not_listed(SourceWalk& w, const PcFolder& f, const OsError& error) {
    if (is_gone(error.code) && f.dir == w.source.path) return;
    ++result_.missed_folders;
    result_.problems.push_back(shown(f.dir) + ": could not open this folder (" + error.message() +
                               ").");
  }

  std::vector<PcEntry> entries_taken(const Source& source, const std::string& dir,
                                     const std::vector<FileInfo>& listing) {
    std::vector<PcEntry> taken;
    taken.reserve(listing.size());
    for (const FileInfo& e : listing) {
      std::string path = join_path(dir, e.name);
      if (is_skipped(path, e.name, e.is_dir())) continue;
      if (path_key(path) == backup_key_) continue;
      if (e.is_link() && !(e.is_dir() && known_links_.contains(path_key(path)))) {
        // Followed, it could lead anywhere, round into the backup itself or the same files
        // twice; the user's own folders moved elsewhere and linked back are the exception.
        result_.problems.push_back(shown(path) +
                                   ": this is a link to another place, so it was left out.");
        continue;
      }
      if (!e.is_dir() && !source_accepts(source, e.name)) continue;
      if (e.is_special()) {
        // Opening a named pipe would wait for a writer for good; none of them holds a file.
        result_.problems.push_back(shown(path) +
                                   ": this is a named pipe, socket or device, not a file, so it "
                                   "was left out.");
        continue;
      }
      taken.push_back({&e, std::move(path)});
    }
    return taken;
  }

  void twin_left_out(const PcEntry& e, const FileInfo& kept) {
    ++(e.info->is_dir() ? result_.missed_folders : result_.missed_files);
    result_.problems.push_back(shown(e.path) + ": a " + (kept.is_dir() ? "folder" : "file") +
                               " whose name differs only in letter case is already in the "
                               "backup folder, and this one cannot be kept beside it there.");
  }

  PcFolder sub_folder(const SourceWalk& w, const PcFolder& f, const PcEntry& e,
                      const FileInfo* copy) const {
    PcFolder sub{e.path, join_rel(f.rel, e.info->name)};
    // A link to one of the user's own folders stands for the folder it leads to.
    if (!e.info->is_link()) {
      sub.facts = facts_of(*e.info);
    } else if (auto target = platform::files().metadata(e.path, true)) {
      sub.facts = facts_of(*target);
    }
    if (copy && is_real_folder(*copy)) {
      sub.copy_rel = join_rel(*f.copy_rel, copy->name);
      sub.copy_dir = join_path(f.copy_dir, copy->name);
      sub.held = belongs_to_backup(w, f, copy->name);
      sub.copy_facts = facts_of(*copy);
    }
    return sub;
  }

  void pc_file(SourceWalk& w, const PcFolder& f, const PcEntry& e, const FileInfo* copy) {
    const FileInfo& info = *e.info;
    SourceStat& stat = w.stat;
    bool online_only = is_online_only(info);
    ++result_.total_files;
    result_.total_bytes += info.size;
    ++stat.files;
    stat.bytes += info.size;
    if (online_only) {
      ++stat.online_only;
      stat.online_only_bytes += info.size;
    }
    std::optional<FileInfo> look;
    if (copy) {
      look = followed(f.copy_dir, *copy);
      if (!is_real_folder(*copy) && !belongs_to_backup(w, f, copy->name)) ++w.copies_counted;
    }
    bool plain = look && !look->is_dir() && !look->is_link() && !look->is_special();
    if (plain && look->size == info.size && same_time_kept(info.last_write, look->last_write)) {
      keep_file_bits(f, info, *look);
      return;
    }
    bool fetch = false;
    if (online_only) {
      if (!cloud_fetch_) {
        if (!look) ++stat.left_out;
        if (plain) keep_file_bits(f, info, *look);
        return;
      }
      fetch = true;
    }
    add_copy(stat, FileToCopy{e.path, join_rel(f.rel, info.name), info.size, plain, fetch});
  }

  // A copy that stays keeps its file's bits, where both drives keep them: told from the
  // listings in hand, so a copy whose bits are right costs nothing more.
  void keep_file_bits(const PcFolder& f, const FileInfo& file, const FileInfo& copy) {
    if (!file.permissions || !copy.permissions) return;
    uint32_t bits = kept_file_bits(*file.permissions);
    if (*copy.permissions == bits) return;
    result_.files_kept.push_back({join_path(f.copy_dir, copy.name), bits, *copy.permissions});
  }

  // A copy's metadata with links followed, or nothing when it cannot be read.
  static std::optional<FileInfo> followed(const std::string& dir, const FileInfo& listed) {
    if (!listed.is_reparse()) return listed;
    auto info = platform::files().metadata(join_path(dir, listed.name), true);
    if (!info) return std::nullopt;
    return *info;
  }

  // The walk takes the last pushed first: read the folders nearest the top ahead.
  void read_ahead(std::vector<PcFolder>& stack, size_t& ahead) {
    if (pool_.threads() == 0) return;
    hv::read_ahead(stack, ahead, kMaxAhead, [this](const PcFolder& next) {
      return Ahead<Listing>(
          pool_, [dir = next.dir, copies = copy_dir(next)] { return list_pair(dir, copies); });
    });
  }

  // The copies of a compared folder that no PC entry of their kind stands for go to the walk
  // of the backup.
  void hand_over_copies_left(SourceWalk& w, const PcFolder& f, const std::vector<PcEntry>& pc,
                             const std::vector<FileInfo>& copies, const Pairing& pairing) {
    for (size_t c = 0; c < copies.size(); ++c) {
      const FileInfo& copy = copies[c];
      size_t i = pairing.pc_of[c];
      if (i != kNone && pc[i].info->is_dir() == is_real_folder(copy)) continue;
      if (belongs_to_backup(w, f, copy.name)) continue;
      CopyLeft left{join_path(f.copy_dir, copy.name), join_rel(*f.copy_rel, copy.name)};
      (is_real_folder(copy) ? w.folders_left : w.copies_left).push_back(std::move(left));
    }
  }

  // The walk of the backup: the copies left over by the walk of the PC, and everything in the
  // folders it left over. Each may be the copy of a file gone from the PC.
  void walk_backup(SourceWalk& w) {
    for (CopyLeft& copy : w.copies_left) copy_left(w, copy);
    auto& m = platform::files();
    std::vector<CopyLeft> stack = std::move(w.folders_left);
    while (!stack.empty()) {
      CopyLeft folder = std::move(stack.back());
      stack.pop_back();
      auto entries = m.list_dir(folder.path, false);
      if (!entries) continue;
      // An empty folder whose PC folder is gone goes to the older copies as a file would.
      if (entries->empty() && !w.source.ext) result_.missing.push_back(folder.rel);
      for (const FileInfo& e : *entries) {
        CopyLeft left{join_path(folder.path, e.name), join_rel(folder.rel, e.name)};
        if (is_real_folder(e)) {
          stack.push_back(std::move(left));
        } else {
          copy_left(w, left);
        }
      }
    }
  }

  // One copy no PC file stands for: a leftover partial copy goes; any other may be the copy
  // of a file gone from the PC.
  void copy_left(SourceWalk& w, CopyLeft& copy) {
    std::string name = path_file_name(copy.path);
    if (name.ends_with(kPartialSuffix)) {
      if (delete_partials_) (void)platform::files().remove_file(copy.path);
      return;
    }
    if (!source_accepts(w.source, name)) return;
    ++w.copies_counted;
    if (!is_skipped(copy.path, name, false)) w.candidates.push_back(std::move(copy.rel));
  }

  void missing_rule(SourceWalk& w) {
    uint64_t count = w.candidates.size();
    if (count < kMissingListLimit || 2 * count <= w.copies_counted) {
      for (auto& rel : w.candidates) result_.missing.push_back(std::move(rel));
    } else {
      // So many gone at once looks like a folder that is offline, not files the user deleted.
      result_.problems.push_back(shown(w.source.path) + ": " + std::to_string(count) +
                                 " files seem to be missing from this folder on the PC, so "
                                 "their copies in the backup were left as they are.");
    }
  }

  void add_copy(SourceStat& stat, const FileToCopy& file) {
    result_.needed_bytes += file.size;
    ++stat.to_copy;
    ++(file.changed ? result_.changed_files : result_.new_files);
    if (file.fetch) {
      ++result_.fetch_files;
      result_.fetch_bytes += file.size;
    }
    result_.to_copy.add(file);
  }

  std::string backup_;
  std::string backup_key_;
  const std::vector<Source>& sources_;
  bool cloud_fetch_;
  bool delete_partials_;
  bool case_twins_fit_;  // the place can hold names that differ only in letter case
  // Keys of the user's own folders: a link among them is followed, any other left out.
  std::unordered_set<std::string> known_links_;
  ScanResult result_;
  AheadPool pool_;
};

}  // namespace

ScanResult scan_changes(std::string_view backup_folder, const std::vector<Source>& sources,
                        bool cloud_fetch, Locked<Progress>& progress, bool delete_partials,
                        const ThreadMaker& start) {
  progress.with([](Progress& p) { p.title = "Looking for new and changed files"; });
  return Scanner(backup_folder, sources, cloud_fetch, delete_partials, start).run();
}

}  // namespace hv
