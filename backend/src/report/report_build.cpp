#include "report/report_build.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "engine/ahead_pool.h"
#include "engine/change_scan.h"
#include "engine/file_time.h"
#include "jobs/app_state.h"
#include "places/bounded_lister.h"
#include "places/page_wait.h"
#include "places/place_checks.h"
#include "places/skip_rules.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "records/history.h"
#include "records/now.h"
#include "records/settings_file.h"
#include "records/size_texts.h"
#include "records/used_size.h"
#include "report/backup_misses.h"
#include "report/device_lines.h"
#include "report/program_lines.h"
#include "report/report_lines.h"
#include "report/report_texts.h"
#include "sources/backup_sources.h"
#include "sources/cloud_folders.h"
#include "sources/known_folders.h"
#include "util/win_path.h"

namespace hv {
namespace {

constexpr size_t kMostReportThreads = 8;

struct PhotoAppFolder {
  std::string_view folder;
  std::string_view label;
};

// Pictures sub-folders whose photos the "pc" line counts apart, in the order shown.
constexpr std::array<PhotoAppFolder, 4> kPhotoAppFolders = {{
    {"Camera Roll", "OneDrive's Camera Roll"},
    {"Samsung Gallery", "Samsung Gallery"},
    {"iCloud Photos", "iCloud Photos"},
    {"Google Photos", "Google Photos"},
}};

std::vector<Run> runs_of_place(const Settings& settings, const std::string& folder) {
  if (!settings.dest) return {};
  return runs_into(load_history(), folder, *settings.dest);
}

bool went_into_place(const std::vector<Run>& runs_here) {
  return std::ranges::any_of(runs_here,
                             [](const Run& run) { return run.ok && run.kind == RunKind::kBackup; });
}

// Files kept only online, summed over the "pc" lines.
struct OnlineTotal {
  uint64_t files = 0;
  uint64_t bytes = 0;
};

// The walks of the report read the disk independently of each other, so they run side by
// side on these threads; the lines are still put together in their fixed order.
size_t report_threads() {
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMostReportThreads);
}

void count_file(FolderStats& stats, const platform::FileInfo& entry) {
  ++stats.files;
  stats.bytes += entry.size;
  int64_t written = filetime_to_ms(entry.last_write) / 1000;
  if (written > stats.newest) stats.newest = written;
  if (entry.attributes & platform::attr::kOnlineOnly) {
    ++stats.online_files;
    stats.online_bytes += entry.size;
  }
}

std::string only_online_fact(const FolderStats& s, bool cloud_fetch) {
  return count_text(s.online_files) + " (" + size_text(s.online_bytes) + "): " +
         (cloud_fetch ? "downloaded during the backup, then put back online"
                      : "left out of the backup");
}

ReportLine add_phone_photo_facts(ReportLine line, const std::string& pictures) {
  for (const PhotoAppFolder& app : kPhotoAppFolders) {
    FolderStats t =
        folder_stats(join_path(pictures, app.folder), std::nullopt, mono_ms() + kPhotoFolderWalkMs);
    if (t.files == 0) continue;
    line = add_line_fact(std::move(line), "Phone photos",
                         thousands_text(t.files) + " in " + std::string(app.label));
  }
  return line;
}

// The line of one known folder; nothing when it is missing or holds no counted file.
std::optional<ReportLine> known_folder_line(const PcFolder& p, const FolderStats& s,
                                            const ReportInputs& in, OnlineTotal& online) {
  if (s.not_found || s.files == 0) return std::nullopt;
  InBackup state = in_backup_state(in, p.path);
  std::string summary = count_and_size(s.files, s.bytes);
  if (!p.cloud.empty()) summary += " \u00b7 kept in " + p.cloud;
  ReportLine line =
      set_line_path(report_line("pc", line_kind(state), p.name, std::move(summary)), p.path);
  line = add_line_fact(std::move(line), "In the backup", in_backup_fact(state));
  line = add_line_fact(std::move(line), "Files", thousands_text(s.files));
  line = add_line_fact(std::move(line), "Size", size_text(s.bytes));
  if (s.newest >= 1)
    line = add_line_fact_if_set(std::move(line), "Last changed", day_text(s.newest));
  line = add_line_fact(std::move(line), "Kept in",
                       p.cloud.empty() ? "This PC only" : p.cloud + " (so also in the cloud)");
  if (p.name == "Pictures") line = add_phone_photo_facts(std::move(line), p.path);
  if (s.online_files > 0) {
    line =
        add_line_fact(std::move(line), "Only online", only_online_fact(s, in.settings.cloud_fetch));
    online.files += s.online_files;
    online.bytes += s.online_bytes;
  }
  return with_backup_state(std::move(line), state, p.path, "This folder is not in the backup.");
}

ReportLine online_only_line(const OnlineTotal& online) {
  bool one = online.files == 1;
  std::string it = one ? "it" : "them";
  std::string text = count_text(online.files) + (one ? " is" : " are") +
                     " kept only in the cloud, so the backup does not have " + it +
                     ". The backup can download " + it + " to copy " + it + ".";
  ReportLine line =
      report_line("pc", "warn", "Files kept only online",
                  count_text(online.files) + " (" + size_text(online.bytes) + ") left out");
  return set_line_action(set_line_text(std::move(line), std::move(text)), "fetch", "on",
                         "Copy them too");
}

// A folder copied by the last backup is still not all in the backup when that backup left some
// of its files out; Home's heading tells the same from the same record.
ReportLine missed_line(const BackupMisses& misses) {
  ReportLine line = report_line("pc", "warn", "Some files are not in the backup",
                                misses_count_text(misses) + " could not be copied");
  return set_line_text(std::move(line), misses_text(misses));
}

// `walks` holds the walk of each known folder, in their order.
void add_pc_lines(Report& report, const ReportInputs& in, std::vector<Ahead<FolderStats>>& walks) {
  OnlineTotal online;
  for (size_t i = 0; i < in.known.size(); ++i) {
    FolderStats s = walks[i].take();
    if (auto line = known_folder_line(in.known[i], s, in, online)) {
      report.lines.push_back(std::move(*line));
    }
  }
  if (online.files > 0 && !in.settings.cloud_fetch) {
    report.lines.push_back(online_only_line(online));
  }
  if (auto misses = last_backup_misses(in.runs_here)) {
    report.lines.push_back(missed_line(*misses));
  }
}

ReportLine cloud_line(const CloudFolder& c, const ReportInputs& in) {
  FolderStats s = walk_stats(c.path);
  InBackup state = in_backup_state(in, c.path);
  ReportLine line = set_line_path(
      report_line("cloud", line_kind(state), c.name, count_and_size(s.files, s.bytes)), c.path);
  line = add_line_fact(std::move(line), "In the backup", in_backup_fact(state));
  line = add_line_fact(std::move(line), "Files on this PC", thousands_text(s.files));
  line = add_line_fact(std::move(line), "Size", size_text(s.bytes));
  if (s.online_files > 0) {
    line = add_line_fact(std::move(line), "Only online",
                         count_text(s.online_files) + " (" + size_text(s.online_bytes) + ")");
  }
  line =
      add_line_fact(std::move(line), "App", c.app + (c.running ? " (running)" : " (not running)"));
  if (!c.running) {
    line = set_line_text(std::move(line),
                         c.app +
                             " is not running, so files added on other devices may not be "
                             "on this PC yet.");
  }
  return with_backup_state(std::move(line), state, c.path);
}

int64_t last_good_backup() {
  for (const Run& run : load_history()) {
    if (run.ok) return run.when;
  }
  return 0;
}

// The backup place as it answers by `by`, or as it was last found while its look is not stale;
// its used bytes are measured apart. `fresh`: it answered by `by`, so what it holds may be read.
ReportBackup backup_place(const Dest& dest, const std::string& folder,
                          std::chrono::steady_clock::time_point by, bool& fresh) {
  std::optional<Remembered<PlaceLook>> look = look_at_place(dest, by);
  ReportBackup b;
  std::vector<std::string_view> parts = path_components(folder);
  b.name = parts.empty() ? "" : std::string(parts.back());
  b.path = folder;
  b.place = dest.label.empty() ? dest.root : dest.label;
  b.present = look && look->value.space.present;
  b.exists = b.present && look->value.folder_exists;
  b.free = b.present ? look->value.space.free : 0;
  b.last_ok = last_good_backup();
  fresh = b.present && look->fresh;
  return b;
}

// The backup block while its two walks run: the size of the backup folder and the estimate
// of what the next backup copies and downloads.
struct BackupWork {
  std::optional<ReportBackup> block;  // none without a backup place
  bool place_answered = false;        // the place answered by the page's wait, present
  std::optional<Ahead<std::optional<uint64_t>>> used;
  std::optional<Ahead<std::optional<ScanResult>>> estimate;
};

BackupWork start_backup_work(AheadPool& pool, const Settings& settings, bool running,
                             std::chrono::steady_clock::time_point by) {
  BackupWork work;
  if (!settings.dest) return work;
  std::string folder = backup_folder_path(*settings.dest);
  work.block = backup_place(*settings.dest, folder, by, work.place_answered);
  bool exists = work.block->exists;
  // Scanned only where it answered now: a place that stopped answering would hold the scan.
  bool estimate = !running && work.place_answered;
  work.estimate.emplace(pool, [settings, folder, estimate]() -> std::optional<ScanResult> {
    if (!estimate) return std::nullopt;
    // A Progress of its own: the shared one belongs to whatever job starts meanwhile.
    ProgressHandle progress = new_progress();
    // A backup may start while the report is built: its partial copies must stay.
    return scan_changes(folder, backup_sources(settings), settings.cloud_fetch, *progress,
                        /*delete_partials=*/false);
  });
  work.used.emplace(pool, [folder, exists, by]() -> std::optional<uint64_t> {
    if (!exists) return 0;
    return used_size_by(folder, by);
  });
  return work;
}

struct Pending {
  uint64_t files = 0;
  uint64_t bytes = 0;
};

// The program's own records (in its data folder, backed up with the folder that holds it)
// change with every run, after their copy is made: told as what the next backup copies, they
// would be news after every backup. The backup still copies them.
Pending own_records_pending(const CopyList& to_copy) {
  const std::vector<std::string> data_folder = {app_data_path()};
  Pending own;
  bool in_data_folder = false;
  for (size_t i = 0; i < to_copy.size(); ++i) {
    if (to_copy.starts_folder(i)) in_data_folder = is_in_backup(data_folder, to_copy[i].src);
    if (!in_data_folder) continue;
    ++own.files;
    own.bytes += to_copy.size_of(i);
  }
  return own;
}

void add_backup_summary(Report& report, BackupWork& work) {
  if (!work.block) return;
  ReportBackup b = std::move(*work.block);
  b.used = work.used->take();
  if (std::optional<ScanResult> r = work.estimate->take()) {
    Pending own = own_records_pending(r->to_copy);
    b.next_files = r->new_files + r->changed_files - own.files;
    b.next_bytes = r->needed_bytes - std::min(own.bytes, r->needed_bytes);
    b.fetch_files = r->fetch_files;
    b.fetch_bytes = r->fetch_bytes;
    report.total_files = r->total_files;
    report.total_bytes = r->total_bytes;
  }
  report.backup = std::move(b);
}

ReportLine note_line() {
  return set_line_text(
      info_line("note", "Photos and email kept only on the internet",
                "Not on this PC, so not in this backup"),
      "Photos kept only in Google Photos or iCloud on the web, and email kept only in Gmail on "
      "the web, are not on this PC. Google, Apple or the mail company keeps those.");
}

}  // namespace

FolderStats folder_stats(std::string_view path, std::optional<std::string_view> ext,
                         int64_t deadline_ms) {
  FolderStats stats;
  platform::Files& machine = platform::files();
  // Each listing waits the page's wait at most: a folder on a stick that stopped answering, or
  // holding one's mount point, counts as nothing rather than holding the report.
  BoundedLister lister = page_lister();
  std::optional<BoundedLister::Listing> first = lister.list(std::string(path));
  if (!first) return stats;
  // The folder's volume has just answered.
  auto root = machine.metadata(path, true);
  if (!root || !root->is_dir()) {
    stats.not_found = true;
    return stats;
  }
  Source filter{std::string(path), "", ext ? std::optional<std::string>(*ext) : std::nullopt};
  // An explicit stack: deep trees must not exhaust the thread's stack.
  std::vector<std::string> folders = {std::string(path)};
  while (!folders.empty()) {
    std::string folder = std::move(folders.back());
    folders.pop_back();
    // Looked at only between folders, so one large folder is always counted whole.
    if (mono_ms() > deadline_ms) break;
    std::optional<BoundedLister::Listing> entries;
    if (first) {
      entries.swap(first);  // the root's listing, already in hand
    } else {
      entries = lister.list(folder);
    }
    if (!entries || !*entries) continue;
    for (const platform::FileInfo& entry : **entries) {
      // A named pipe, socket or device is not a file to back up.
      if (entry.is_link() || entry.is_special()) continue;
      std::string full = join_path(folder, entry.name);
      if (is_skipped(full, entry.name, entry.is_dir())) continue;
      if (entry.is_dir()) {
        folders.push_back(std::move(full));
      } else if (source_accepts(filter, entry.name)) {
        count_file(stats, entry);
      }
    }
  }
  return stats;
}

std::vector<ReportPhone> no_phones() { return {}; }

Report build_report(bool running, const PhoneLister& list_phones) {
  int64_t started_ms = mono_ms();
  // One wait for every look at a volume, counted from now.
  const std::chrono::steady_clock::time_point by = page_deadline();
  Report report;
  ReportInputs in;
  in.settings = load_settings();
  in.picked = picked_folders(in.settings);
  in.programs = running_programs();
  in.known = known_folders();
  in.sources = backup_sources(in.settings);
  if (in.settings.dest) in.backup_folder = backup_folder_path(*in.settings.dest);
  in.runs_here = runs_of_place(in.settings, in.backup_folder);
  in.backed_up = went_into_place(in.runs_here);

  // The long walks first, the estimate the longest of them; the pool goes (waiting for what
  // still runs) before what its tasks read.
  AheadPool pool(report_threads());
  // Asked first, so the drives are looked at beside the place, both within the page's wait.
  Ahead<std::vector<ReportLine>> drive_lines(pool, [&in, by] { return other_drive_lines(in, by); });
  BackupWork backup = start_backup_work(pool, in.settings, running, by);
  in.place_present = backup.place_answered;
  std::vector<Ahead<FolderStats>> known_walks;
  for (const PcFolder& p : in.known) {
    known_walks.emplace_back(pool, [path = p.path] { return walk_stats(path); });
  }
  Ahead<std::vector<FolderCount>> company_files(
      pool, [known = in.known] { return find_company_files(known); });

  add_pc_lines(report, in, known_walks);
  for (const CloudFolder& c : cloud_folders()) report.lines.push_back(cloud_line(c, in));

  add_outlook_lines(report, in);
  add_thunderbird_line(report, in);
  add_company_file_lines(report, in, company_files.take());
  add_phone_lines(report, list_phones);
  for (ReportLine& line : drive_lines.take()) report.lines.push_back(std::move(line));

  add_backup_summary(report, backup);
  report.lines.push_back(note_line());
  report.made = unix_now();
  report.seconds = static_cast<double>(mono_ms() - started_ms) / 1000.0;
  return report;
}

}  // namespace hv
