#include "report/report_build.h"

#include <array>
#include <utility>
#include <vector>

#include "engine/change_scan.h"
#include "engine/file_time.h"
#include "jobs/app_state.h"
#include "places/place_checks.h"
#include "places/skip_rules.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "records/history.h"
#include "records/now.h"
#include "records/settings_file.h"
#include "records/size_texts.h"
#include "records/used_size.h"
#include "report/report_texts.h"
#include "sources/backup_sources.h"
#include "sources/cloud_folders.h"
#include "sources/known_folders.h"
#include "util/win_path.h"

namespace hv {
namespace {

constexpr uint32_t kOnlineBits =
    platform::attr::kOffline | platform::attr::kRecallOnOpen | platform::attr::kRecallOnDataAccess;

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

// What every step reads once, at the start of the build.
struct ReportInputs {
  Settings settings;
  std::vector<std::string> picked;    // every "in the backup" test is made against this
  std::vector<std::string> programs;  // lower-case names of the running programs
  std::vector<PcFolder> known;
};

// Files kept only online, summed over the "pc" lines.
struct OnlineTotal {
  uint64_t files = 0;
  uint64_t bytes = 0;
};

int64_t mono_ms() { return platform::clock().monotonic_ms(); }

std::string yes_no(bool yes) { return yes ? "Yes" : "No"; }

std::string count_and_size(uint64_t files, uint64_t bytes) {
  return count_text(files) + " \u00b7 " + size_text(bytes);
}

void count_file(FolderStats& stats, const platform::FileInfo& entry) {
  ++stats.files;
  stats.bytes += entry.size;
  int64_t written = filetime_to_ms(entry.last_write) / 1000;
  if (written > stats.newest) stats.newest = written;
  if (entry.attributes & kOnlineBits) {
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
std::optional<ReportLine> known_folder_line(const PcFolder& p, const ReportInputs& in,
                                            OnlineTotal& online) {
  FolderStats s = folder_stats(p.path, std::nullopt, mono_ms() + kFolderWalkMs);
  if (s.not_found || s.files == 0) return std::nullopt;
  bool backed_up = is_in_backup(in.picked, p.path);
  std::string summary = count_and_size(s.files, s.bytes);
  if (!p.cloud.empty()) summary += " \u00b7 kept in " + p.cloud;
  ReportLine line = set_line_path(
      report_line("pc", backed_up ? "ok" : "warn", p.name, std::move(summary)), p.path);
  line = add_line_fact(std::move(line), "In the backup", yes_no(backed_up));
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
  if (!backed_up) {
    line = set_line_text(std::move(line), "This folder is not in the backup.");
    line = set_line_action(std::move(line), "add", p.path, "Add it");
  }
  return line;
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

void add_pc_lines(Report& report, const ReportInputs& in) {
  OnlineTotal online;
  for (const PcFolder& p : in.known) {
    if (auto line = known_folder_line(p, in, online)) report.lines.push_back(std::move(*line));
  }
  if (online.files > 0 && !in.settings.cloud_fetch) {
    report.lines.push_back(online_only_line(online));
  }
}

ReportLine cloud_line(const CloudFolder& c, const ReportInputs& in) {
  FolderStats s = folder_stats(c.path, std::nullopt, mono_ms() + kFolderWalkMs);
  bool backed_up = is_in_backup(in.picked, c.path);
  ReportLine line = set_line_path(
      report_line("cloud", backed_up ? "ok" : "warn", c.name, count_and_size(s.files, s.bytes)),
      c.path);
  line = add_line_fact(std::move(line), "In the backup", yes_no(backed_up));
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
  if (!backed_up) line = set_line_action(std::move(line), "add", c.path, "Add it");
  return line;
}

int64_t last_good_backup() {
  for (const Run& run : load_history()) {
    if (run.ok) return run.when;
  }
  return 0;
}

ReportBackup backup_place(const Dest& dest, const std::string& folder) {
  DestSpace space = check_dest(dest.root);
  ReportBackup b;
  std::vector<std::string_view> parts = path_components(folder);
  b.name = parts.empty() ? "" : std::string(parts.back());
  b.path = folder;
  b.place = dest.label.empty() ? dest.root : dest.label;
  b.present = space.present;
  auto info = platform::machine().metadata(folder, true);
  b.exists = b.present && info && info->is_dir();
  b.used = b.exists ? backup_used_size(folder) : 0;
  b.free = b.present ? space.free : 0;
  b.last_ok = last_good_backup();
  return b;
}

// The backup block, and with it the estimate of what the next backup copies and downloads.
void add_backup_summary(Report& report, const Settings& settings, bool running) {
  if (!settings.dest) return;
  std::string folder = backup_folder_path(*settings.dest);
  ReportBackup b = backup_place(*settings.dest, folder);
  if (!running && b.present) {
    // A Progress of its own: the shared one belongs to whatever job starts meanwhile.
    ProgressHandle progress = new_progress();
    // A backup may start while the report is built: its partial copies must stay.
    ScanResult r = scan_changes(folder, backup_sources(settings), settings.cloud_fetch, *progress,
                                /*delete_partials=*/false);
    b.next_files = r.new_files + r.changed_files;
    b.next_bytes = r.needed_bytes;
    b.fetch_files = r.fetch_files;
    b.fetch_bytes = r.fetch_bytes;
    report.total_files = r.total_files;
    report.total_bytes = r.total_bytes;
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
  platform::Machine& machine = platform::machine();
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
    auto entries = machine.list_dir(folder);
    if (!entries) continue;
    for (const platform::FileInfo& entry : *entries) {
      if (entry.is_link()) continue;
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

Report build_report(bool running) {
  int64_t started_ms = mono_ms();
  Report report;
  ReportInputs in;
  in.settings = load_settings();
  in.picked = picked_folders(in.settings);
  in.programs = running_programs();
  in.known = known_folders();

  add_pc_lines(report, in);
  for (const CloudFolder& c : cloud_folders()) report.lines.push_back(cloud_line(c, in));

  // The sections of mail ("email"), company files ("business"), phones ("phones") and other
  // drives ("drives") are added here, in that order.

  add_backup_summary(report, in.settings, running);
  report.lines.push_back(note_line());
  report.made = unix_now();
  report.seconds = static_cast<double>(mono_ms() - started_ms) / 1000.0;
  return report;
}

}  // namespace hv
