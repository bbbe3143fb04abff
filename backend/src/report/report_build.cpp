#include "report/report_build.h"

#include <algorithm>
#include <array>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "engine/ahead_pool.h"
#include "engine/change_scan.h"
#include "engine/file_time.h"
#include "jobs/app_state.h"
#include "places/drives.h"
#include "places/place_checks.h"
#include "places/skip_rules.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/volumes.h"
#include "records/history.h"
#include "records/now.h"
#include "records/settings_file.h"
#include "records/size_texts.h"
#include "records/used_size.h"
#include "report/backup_misses.h"
#include "report/report_texts.h"
#include "sources/backup_sources.h"
#include "sources/cloud_folders.h"
#include "sources/existing_folder.h"
#include "sources/known_folders.h"
#include "util/system_texts.h"
#include "util/unicode.h"
#include "util/win_path.h"

namespace hv {
namespace {

constexpr int64_t kMailWalkMs = 5'000;
constexpr int64_t kCompanyFileWalkMs = 4'000;
constexpr int kCompanyFileDepth = 6;  // folder levels searched below each starting folder
constexpr size_t kDriveFoldersShown = 6;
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

// What every step reads once, at the start of the build.
struct ReportInputs {
  Settings settings;
  std::vector<std::string> picked;    // every "in the backup" test is made against this
  std::vector<std::string> programs;  // lower-case names of the running programs
  std::vector<PcFolder> known;
  std::vector<Source> sources;  // where each picked folder lands in the backup folder
  std::string backup_folder;    // the current place's; empty without a place
  std::vector<Run> runs_here;   // the history records of the current place, newest first
  bool backed_up = false;       // a finished backup went into it
};

// A folder is in the backup once picked and copied by a finished backup of the current place;
// picked and not copied yet, the next backup copies it.
enum class InBackup { kNo, kNotYet, kYes };

std::vector<Run> runs_of_place(const std::string& folder) {
  if (folder.empty()) return {};
  return runs_into(load_history(), folder);
}

bool went_into_place(const std::vector<Run>& runs_here) {
  return std::ranges::any_of(runs_here,
                             [](const Run& run) { return run.ok && run.kind == RunKind::kBackup; });
}

// The folder `path` lands in inside the backup folder; nothing when no Source holds it.
std::optional<std::string> copy_folder_of(const ReportInputs& in, const std::string& path) {
  for (const Source& s : in.sources) {
    if (!is_in_backup({s.path}, path)) continue;
    std::string copy = s.rel.empty() ? in.backup_folder : join_path(in.backup_folder, s.rel);
    std::vector<std::string_view> names = path_components(path);
    for (size_t i = path_components(s.path).size(); i < names.size(); ++i) {
      copy = join_path(copy, names[i]);
    }
    return copy;
  }
  return std::nullopt;
}

// Whether the folder `path`, picked or not, is in the backup. Its copy folder is looked for
// where the place can be reached: a folder picked since the last backup has none yet.
InBackup in_backup_state(const ReportInputs& in, bool picked, const std::string& path) {
  if (!picked) return InBackup::kNo;
  if (!in.backed_up) return InBackup::kNotYet;
  auto& machine = platform::files();
  auto copy = copy_folder_of(in, path);
  if (!copy || !machine.volume_reachable(in.backup_folder)) return InBackup::kYes;
  auto info = machine.metadata(*copy, true);
  return info && info->is_dir() ? InBackup::kYes : InBackup::kNotYet;
}

InBackup in_backup_state(const ReportInputs& in, const std::string& path) {
  return in_backup_state(in, is_in_backup(in.picked, path), path);
}

// "ok" for what is in the backup with nothing to mend; "info" for what the next backup
// copies; "warn" for what needs the user.
std::string line_kind(InBackup state, bool trouble = false) {
  if (trouble || state == InBackup::kNo) return "warn";
  return state == InBackup::kYes ? "ok" : "info";
}

std::string in_backup_fact(InBackup state) {
  switch (state) {
    case InBackup::kYes:
      return "Yes";
    case InBackup::kNotYet:
      return "Not yet";
    case InBackup::kNo:
      break;
  }
  return "No";
}

// The line's text and action for what it says of the backup; a text set already stays.
ReportLine with_backup_state(ReportLine line, InBackup state, const std::string& path,
                             const char* not_in_text = nullptr) {
  if (state == InBackup::kNotYet && line.text.empty()) {
    return set_line_text(std::move(line), "The next backup copies it.");
  }
  if (state != InBackup::kNo) return line;
  if (not_in_text) line = set_line_text(std::move(line), not_in_text);
  return set_line_action(std::move(line), "add", path, "Add it");
}

// Files kept only online, summed over the "pc" lines.
struct OnlineTotal {
  uint64_t files = 0;
  uint64_t bytes = 0;
};

int64_t mono_ms() { return platform::clock().monotonic_ms(); }

// The walks of the report read the disk independently of each other, so they run side by
// side on these threads; the lines are still put together in their fixed order.
size_t report_threads() {
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMostReportThreads);
}

FolderStats walk_stats(const std::string& path) {
  return folder_stats(path, std::nullopt, mono_ms() + kFolderWalkMs);
}

std::string count_and_size(uint64_t files, uint64_t bytes) {
  return count_text(files) + " \u00b7 " + size_text(bytes);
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

// ---- Mail ----

bool is_running(const ReportInputs& in, std::string_view program) {
  return std::ranges::find(in.programs, program) != in.programs.end();
}

// Outlook's own folder under the local application data is backed up only as the Outlook source
// or from a picked folder at or below the local application data: the skip rules leave
// AppData\Local out of any folder above it.
bool outlook_folder_in_backup(const std::string& folder, const ReportInputs& in) {
  std::string key = folder_key(folder);
  for (const Source& s : backup_sources(in.settings)) {
    if (folder_key(s.path) == key) return true;
  }
  auto local = platform::desktop().known_folder(platform::KnownFolder::kLocalAppData);
  for (const std::string& p : in.picked) {
    if (!is_in_backup({p}, folder)) continue;
    bool local_between = local && is_in_backup({p}, *local) && folder_key(p) != folder_key(*local);
    if (!local_between) return true;
  }
  return false;
}

ReportLine outlook_line(const std::string& m, const FolderStats& s, InBackup state, bool open) {
  std::string files = s.files == 1 ? "1 mail file" : thousands_text(s.files) + " mail files";
  ReportLine line = set_line_path(report_line("email", line_kind(state, open), "Outlook email",
                                              files + " \u00b7 " + size_text(s.bytes)),
                                  m);
  line = add_line_fact(std::move(line), "In the backup", in_backup_fact(state));
  line = add_line_fact(std::move(line), "Holds", "Email, contacts and calendar");
  if (s.newest >= 1)
    line = add_line_fact_if_set(std::move(line), "Last changed", day_text(s.newest));
  line = add_line_fact(std::move(line), "Outlook", open ? "Open now" : "Closed");
  if (open) {
    line = set_line_text(std::move(line),
                         "Close Outlook before a backup so its mail file can be copied.");
  }
  return with_backup_state(std::move(line), state, m);
}

bool has_ost_file(const std::string& local) {
  auto entries = platform::files().list_dir(join_path(local, "Microsoft\\Outlook"));
  if (!entries) return false;
  return std::ranges::any_of(
      *entries, [](const platform::FileInfo& e) { return to_lower(e.name).ends_with(".ost"); });
}

ReportLine server_mail_line() {
  return set_line_text(
      info_line("email", "Outlook email", "Kept by your mail company"),
      "Outlook keeps this email on the mail server (Microsoft 365, Outlook.com, Gmail and the "
      "like). The copy on this PC is only a cache, so there is nothing to back up. It all comes "
      "back when you sign in to Outlook again.");
}

void add_outlook_lines(Report& report, const ReportInputs& in) {
  bool open = is_running(in, "outlook.exe");
  std::optional<std::string> data = outlook_data_folder();
  std::vector<std::string> folders;
  if (data) folders.push_back(*data);
  auto docs = std::ranges::find(in.known, std::string("Documents"), &PcFolder::name);
  if (docs != in.known.end()) {
    std::string files = join_path(docs->path, "Outlook Files");
    if (is_existing_folder(files)) folders.push_back(std::move(files));
  }
  bool any = false;
  for (const std::string& m : folders) {
    FolderStats s = folder_stats(m, "pst", mono_ms() + kMailWalkMs);
    if (s.files == 0) continue;
    bool picked = data && folder_key(m) == folder_key(*data) ? outlook_folder_in_backup(m, in)
                                                             : is_in_backup(in.picked, m);
    report.lines.push_back(outlook_line(m, s, in_backup_state(in, picked, m), open));
    any = true;
  }
  if (any) return;
  auto local = platform::desktop().known_folder(platform::KnownFolder::kLocalAppData);
  if (local && has_ost_file(*local)) report.lines.push_back(server_mail_line());
}

void add_thunderbird_line(Report& report, const ReportInputs& in) {
  auto roaming = platform::desktop().known_folder(platform::KnownFolder::kRoamingAppData);
  if (!roaming) return;
  std::string t = join_path(join_path(*roaming, "Thunderbird"), "Profiles");
  if (!is_existing_folder(t)) return;
  FolderStats s = folder_stats(t, std::nullopt, mono_ms() + kMailWalkMs);
  InBackup state = in_backup_state(in, t);
  ReportLine line = set_line_path(
      report_line("email", line_kind(state), "Thunderbird email", size_text(s.bytes)), t);
  line = add_line_fact(std::move(line), "In the backup", in_backup_fact(state));
  report.lines.push_back(with_backup_state(std::move(line), state, t));
}

// ---- Company files ----

// An environment value used as a folder: only an absolute path counts.
std::optional<std::string> env_folder(std::string_view name) {
  auto value = platform::desktop().env(name);
  if (!value || !is_valid_utf8(*value) || !is_absolute_path(*value)) return std::nullopt;
  return value;
}

struct FolderCount {
  std::string folder;
  uint64_t count = 0;
};

void count_company_files(const std::string& root, int64_t deadline_ms,
                         std::vector<FolderCount>& found) {
  std::vector<std::pair<std::string, int>> stack = {{root, 0}};
  while (!stack.empty()) {
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    if (mono_ms() > deadline_ms) return;
    auto entries = platform::files().list_dir(folder);
    if (!entries) continue;
    for (const platform::FileInfo& e : *entries) {
      if (e.is_link() || e.is_special()) continue;
      if (e.is_dir()) {
        if (depth <= kCompanyFileDepth - 1 && !e.name.starts_with(".")) {
          stack.emplace_back(join_path(folder, e.name), depth + 1);
        }
      } else if (to_lower(e.name).ends_with(".qbw")) {
        auto it = std::ranges::find(found, folder, &FolderCount::folder);
        if (it == found.end()) it = found.insert(found.end(), {folder, 0});
        ++it->count;
      }
    }
  }
}

std::vector<FolderCount> find_company_files(const std::vector<PcFolder>& known) {
  std::vector<std::string> roots;
  for (const PcFolder& k : known) {
    if (is_documents_or_desktop(k)) roots.push_back(k.path);
  }
  roots.push_back(join_path(env_folder("PUBLIC").value_or("C:\\Users\\Public"), "Documents"));
  int64_t deadline = mono_ms() + kCompanyFileWalkMs;
  std::vector<FolderCount> found;
  for (const std::string& root : roots) count_company_files(root, deadline, found);
  return found;
}

void add_company_file_lines(Report& report, const ReportInputs& in,
                            const std::vector<FolderCount>& found) {
  bool open = std::ranges::any_of(
      in.programs, [](const std::string& p) { return p.size() >= 3 && p.starts_with("qbw"); });
  for (const FolderCount& f : found) {
    InBackup state = in_backup_state(in, f.folder);
    std::string summary =
        thousands_text(f.count) + (f.count == 1 ? " company file" : " company files");
    ReportLine line = set_line_path(
        report_line("business", line_kind(state, open), "QuickBooks", summary), f.folder);
    line = add_line_fact(std::move(line), "In the backup", in_backup_fact(state));
    line = add_line_fact(std::move(line), "QuickBooks", open ? "Open now" : "Closed");
    if (open) {
      line = set_line_text(std::move(line),
                           "Close QuickBooks before a backup so the company file can be copied.");
    }
    report.lines.push_back(with_backup_state(std::move(line), state, f.folder));
  }
}

// ---- Phones ----

ReportLine phone_state_line(const ReportPhone& p) {
  bool iphone = p.kind == PhoneKind::kIphone;
  if (p.state == "not_sharing") {
    ReportLine line = phone_line("warn", p.name, "Charging only \u00b7 not sharing its photos");
    line = set_line_text(std::move(line),
                         iphone ? std::string(iphone_not_sharing_text(platform::desktop().system()))
                                : "On the phone, pick File transfer.");
    return set_line_action(std::move(line), "phones", "", "Show me how");
  }
  if (p.state == "needs_ok") {
    ReportLine line =
        phone_line("warn", p.name, "Plugged in \u00b7 waiting for your OK on the phone");
    line = set_line_text(std::move(line), iphone ? "Unlock the iPhone and tap Trust."
                                                 : "Unlock the phone and tap Allow.");
    return set_line_action(std::move(line), "phones", "", "Show me how");
  }
  if (p.state == "ready" && p.on) {
    return phone_line("ok", p.name, "Plugged in \u00b7 photos backed up");
  }
  if (p.state == "ready") {
    return set_line_action(phone_line("warn", p.name, "Plugged in \u00b7 photos not backed up yet"),
                           "phone", p.key, "Back up its photos");
  }
  std::string summary = p.last_ok >= 1 ? "Not plugged in \u00b7 last copied " + day_text(p.last_ok)
                                       : "Not plugged in \u00b7 not copied yet";
  return report_line("phones", "info", p.name, std::move(summary));
}

ReportLine add_last_copy_facts(ReportLine line, const ReportPhone& p) {
  line = set_line_path(std::move(line), p.folder);
  line = add_line_fact(std::move(line), "Photos and videos", thousands_text(p.last.media));
  line = add_line_fact_if_set(std::move(line), "Last copied", day_time_text(p.last_ok));
  if (!p.last.oldest.empty()) {
    line = add_line_fact(std::move(line), "Taken",
                         p.last.oldest == p.last.newest
                             ? month_text(p.last.oldest)
                             : month_text(p.last.oldest) + " to " + month_text(p.last.newest));
  }
  if (p.last.also_in_backup > 0) {
    line =
        add_line_fact(std::move(line), "Already in the backup",
                      thousands_text(p.last.also_in_backup) + " from this PC (not copied twice)");
  }
  return line;
}

void add_phone_lines(Report& report, const PhoneLister& list_phones) {
  std::vector<ReportPhone> phones = list_phones();
  for (const ReportPhone& p : phones) {
    ReportLine line = phone_state_line(p);
    if (p.last_ok >= 1) line = add_last_copy_facts(std::move(line), p);
    report.lines.push_back(std::move(line));
  }
  if (phones.empty()) {
    report.lines.push_back(info_line("phones", "No phone plugged in",
                                     "Plug a phone in with its charging cable to back up its "
                                     "photos."));
  }
}

// ---- Other drives ----

// Top-level folders of a drive that never hold the user's own files.
bool is_drive_skip_name(std::string_view lower) {
  static constexpr std::array<std::string_view, 25> kNames = {"$recycle.bin",
                                                              "system volume information",
                                                              "windows",
                                                              "program files",
                                                              "program files (x86)",
                                                              "programdata",
                                                              "recovery",
                                                              "perflogs",
                                                              "msocache",
                                                              "config.msi",
                                                              "$windows.~bt",
                                                              "$windows.~ws",
                                                              "intel",
                                                              "amd",
                                                              "nvidia",
                                                              "drivers",
                                                              "onedrivetemp",
                                                              "$getcurrent",
                                                              "$sysreset",
                                                              "windowsapps",
                                                              "wpsystem",
                                                              "xboxgames",
                                                              "steamlibrary",
                                                              "found.000",
                                                              "lost+found"};
  return std::ranges::find(kNames, lower) != kNames.end();
}

// The top-level folders of a drive the backup leaves out; nothing when it cannot be listed.
std::vector<std::string> left_out_folders(const Drive& d, const ReportInputs& in) {
  std::vector<std::string> names;
  auto entries = platform::files().list_dir(d.root);
  if (!entries) return names;
  for (const platform::FileInfo& e : *entries) {
    if (!e.is_dir() || e.is_link()) continue;
    if (is_drive_skip_name(to_lower(e.name))) continue;
    if (e.name.starts_with("$") || e.name.starts_with(".")) continue;
    std::string full = join_path(d.root, e.name);
    if (is_existing_folder(join_path(full, "Older copies"))) continue;
    if (is_in_backup(in.picked, full)) continue;
    names.push_back(e.name);
  }
  sort_folder_names(names);
  return names;
}

ReportLine drive_line(const Drive& d, const std::vector<std::string>& names) {
  std::string count = names.size() == 1 ? "1 folder" : std::to_string(names.size()) + " folders";
  std::string listed;
  for (size_t i = 0; i < names.size() && i < kDriveFoldersShown; ++i) {
    listed += (i ? ", " : "") + names[i];
  }
  if (names.size() > kDriveFoldersShown) {
    listed += " and " + std::to_string(names.size() - kDriveFoldersShown) + " more";
  }
  // A drive is named by its letter where the user knows it by one, else by its folder.
  std::string shown = platform::path_as_shown(d.root);
  std::string where = shown == d.root ? d.letter : shown;
  ReportLine line = set_line_path(
      report_line("drives", "warn", d.label + " (" + where + ")", count + " not in the backup"),
      d.root);
  line = add_line_fact(std::move(line), "Folders", std::move(listed));
  line =
      add_line_fact(std::move(line), "Free space", size_text(d.free) + " of " + size_text(d.total));
  line = set_line_text(std::move(line), "If these hold your own files, add the drive.");
  return set_line_action(std::move(line), "add", d.root, "Add this drive");
}

void add_drive_lines(Report& report, const ReportInputs& in) {
  std::string place_key = in.settings.dest ? folder_key(in.settings.dest->root) : "";
  for (const Drive& d : list_drives()) {
    if (d.is_system || d.kind == PlaceKind::kNetwork) continue;
    if (!place_key.empty() && place_key.starts_with(folder_key(d.root))) continue;
    std::vector<std::string> names = left_out_folders(d, in);
    if (!names.empty()) report.lines.push_back(drive_line(d, names));
  }
}

int64_t last_good_backup() {
  for (const Run& run : load_history()) {
    if (run.ok) return run.when;
  }
  return 0;
}

// The backup place as it is now; its used bytes are measured apart.
ReportBackup backup_place(const Dest& dest, const std::string& folder) {
  DestSpace space = check_dest(dest);
  ReportBackup b;
  std::vector<std::string_view> parts = path_components(folder);
  b.name = parts.empty() ? "" : std::string(parts.back());
  b.path = folder;
  b.place = dest.label.empty() ? dest.root : dest.label;
  b.present = space.present;
  auto info = platform::files().metadata(folder, true);
  b.exists = b.present && info && info->is_dir();
  b.free = b.present ? space.free : 0;
  b.last_ok = last_good_backup();
  return b;
}

// The backup block while its two walks run: the size of the backup folder and the estimate
// of what the next backup copies and downloads.
struct BackupWork {
  std::optional<ReportBackup> block;  // none without a backup place
  std::optional<Ahead<uint64_t>> used;
  std::optional<Ahead<std::optional<ScanResult>>> estimate;
};

BackupWork start_backup_work(AheadPool& pool, const Settings& settings, bool running) {
  BackupWork work;
  if (!settings.dest) return work;
  std::string folder = backup_folder_path(*settings.dest);
  work.block = backup_place(*settings.dest, folder);
  bool exists = work.block->exists;
  bool estimate = !running && work.block->present;
  work.estimate.emplace(pool, [settings, folder, estimate]() -> std::optional<ScanResult> {
    if (!estimate) return std::nullopt;
    // A Progress of its own: the shared one belongs to whatever job starts meanwhile.
    ProgressHandle progress = new_progress();
    // A backup may start while the report is built: its partial copies must stay.
    return scan_changes(folder, backup_sources(settings), settings.cloud_fetch, *progress,
                        /*delete_partials=*/false);
  });
  work.used.emplace(pool, [folder, exists] { return exists ? backup_used_size(folder) : 0; });
  return work;
}

void add_backup_summary(Report& report, BackupWork& work) {
  if (!work.block) return;
  ReportBackup b = std::move(*work.block);
  b.used = work.used->take();
  if (std::optional<ScanResult> r = work.estimate->take()) {
    b.next_files = r->new_files + r->changed_files;
    b.next_bytes = r->needed_bytes;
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
  Report report;
  ReportInputs in;
  in.settings = load_settings();
  in.picked = picked_folders(in.settings);
  in.programs = running_programs();
  in.known = known_folders();
  in.sources = backup_sources(in.settings);
  if (in.settings.dest) in.backup_folder = backup_folder_path(*in.settings.dest);
  in.runs_here = runs_of_place(in.backup_folder);
  in.backed_up = went_into_place(in.runs_here);

  // The long walks first, the estimate the longest of them; the pool goes (waiting for what
  // still runs) before what its tasks read.
  AheadPool pool(report_threads());
  BackupWork backup = start_backup_work(pool, in.settings, running);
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
  add_drive_lines(report, in);

  add_backup_summary(report, backup);
  report.lines.push_back(note_line());
  report.made = unix_now();
  report.seconds = static_cast<double>(mono_ms() - started_ms) / 1000.0;
  return report;
}

}  // namespace hv
