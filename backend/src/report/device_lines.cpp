/*
 * Builds the report lines for phones and for drives with top-level folders outside the backup.
 * Phone lines go straight from the lister into the report. Drive lines take two passes: the first
 * asks for the folders of every candidate drive, the second goes through list_drives and collects
 * the answers under the deadline `by`. top_folders reads the drive inside a remembered run;
 * left_out_folders then applies the current picks to its result, and drive_line words what is
 * left.
 */
#include "report/device_lines.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "places/drives.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/volumes.h"
#include "records/size_texts.h"
#include "report/report_texts.h"
#include "sources/existing_folder.h"
#include "util/remembered_runs.h"
#include "util/system_texts.h"
#include "util/unicode.h"
#include "util/win_path.h"

namespace hv {
namespace {

constexpr size_t kDriveFoldersShown = 6;

// ---- Phones ----

ReportLine phone_state_line(const ReportPhone& p) {
  // Chooses between the iPhone and the other wording in the two states where the user must act on
  // the phone itself.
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
  // Must stand before the plain "ready" test below, which then takes just the phones whose photos
  // are not copied by themselves.
  if (p.state == "ready" && p.on) {
    return phone_line("ok", p.name, "Plugged in \u00b7 photos backed up");
  }
  if (p.state == "ready") {
    return set_line_action(phone_line("warn", p.name, "Plugged in \u00b7 photos not backed up yet"),
                           "phone", p.key, "Back up its photos");
  }
  // Reached by every state not tested above, so a state added to the lister reads as "Not plugged
  // in" until it gets a branch of its own.
  std::string summary = p.last_ok >= 1 ? "Not plugged in \u00b7 last copied " + day_text(p.last_ok)
                                       : "Not plugged in \u00b7 not copied yet";
  return report_line("phones", "info", p.name, std::move(summary));
}

// Adds what the last copy brought, whatever state the phone is in now. The caller runs it only
// when last_ok is 1 or more, so there is a copy to tell of. The line is moved into each helper and
// handed back, so every result must be assigned again.
ReportLine add_last_copy_facts(ReportLine line, const ReportPhone& p) {
  line = set_line_path(std::move(line), p.folder);
  line = add_line_fact(std::move(line), "Photos and videos", thousands_text(p.last.media));
  line = add_line_fact_if_set(std::move(line), "Last copied", day_time_text(p.last_ok));
  // Only `oldest` is tested for being empty; `newest` is read beside it. When both are "2024-03"
  // the month is shown once, not as a range from itself to itself.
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

}  // namespace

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

namespace {

// Top-level folders of a drive that never hold the user's own files.
bool is_drive_skip_name(std::string_view lower) {
  // Names must be in lower case, because the caller lowers the folder's name before asking and the
  // comparison is exact. The size is written out: one name too many does not compile, and one too
  // few leaves an empty entry at the end.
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

// A top-level folder of a drive that may hold the user's own files: a folder, not a link, and
// not one of those that never do.
struct TopFolder {
  std::string name;
  bool holds_backup = false;  // it holds a folder named "Older copies"
};
// None: the drive's root cannot be listed.
using TopFolders = std::optional<std::vector<TopFolder>>;

// What the drive's lines need of the drive itself; reads it, for as long as it takes.
TopFolders top_folders(const std::string& root) {
  // A root that cannot be listed must stay apart from a drive with no folders of interest: the
  // first gives nothing, the second an empty list.
  auto entries = platform::files().list_dir(root);
  if (!entries) return std::nullopt;
  std::vector<TopFolder> folders;
  for (const platform::FileInfo& e : *entries) {
    if (!e.is_dir() || e.is_link()) continue;
    if (is_drive_skip_name(to_lower(e.name))) continue;
    // Catches by prefix what the list above does not name, such as ".git" or another "$" folder.
    if (e.name.starts_with("$") || e.name.starts_with(".")) continue;
    // Looked up here rather than in left_out_folders because it asks the drive: a drive slow to
    // answer then holds up the remembered run, not the code that words the lines.
    bool holds_backup = is_existing_folder(join_path(join_path(root, e.name), "Older copies"));
    folders.push_back({e.name, holds_backup});
  }
  return folders;
}

// The top-level folders of a drive the backup leaves out.
std::vector<std::string> left_out_folders(const Drive& d, const std::vector<TopFolder>& top,
                                          const ReportInputs& in) {
  std::vector<std::string> names;
  for (const TopFolder& f : top) {
    // The picks are applied on each call and not remembered with the folders, so a changed choice
    // counts at once even when the listing is an earlier one. A folder that holds a backup is not
    // offered as something to back up.
    if (f.holds_backup || is_in_backup(in.picked, join_path(d.root, f.name))) continue;
    names.push_back(f.name);
  }
  // Sorted before drive_line cuts the list, so the names shown are the first in order and not the
  // first the drive happened to list.
  sort_folder_names(names);
  return names;
}

// Expects at least one name; the caller makes no line for a drive without any.
ReportLine drive_line(const Drive& d, const std::vector<std::string>& names) {
  std::string count = names.size() == 1 ? "1 folder" : std::to_string(names.size()) + " folders";
  std::string listed;
  for (size_t i = 0; i < names.size() && i < kDriveFoldersShown; ++i) {
    listed += (i ? ", " : "") + names[i];
  }
  // Eight names give the first six and then " and 2 more", while the summary still says "8
  // folders".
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

}  // namespace

std::vector<ReportLine> other_drive_lines(const ReportInputs& in,
                                          std::chrono::steady_clock::time_point by) {
  // Static, so a look outlives the call that began it: a drive too slow for this report may have
  // its answer ready for the next.
  static RememberedRuns<TopFolders> looks;
  std::string place_key = in.settings.dest ? folder_key(in.settings.dest->root) : "";
  auto& volumes = platform::volumes();
  // Every drive's folders asked for before any room is waited for: drives that do not answer
  // hold the section up once. Remembered by the root and the volume's identity.
  std::map<std::string, RememberedRuns<TopFolders>::Ticket> asked;
  for (const Drive& d : named_drives()) {
    if (d.is_system || d.kind == PlaceKind::kNetwork) continue;
    // Passes over the drive that holds the backup place, known by its root's key being the start
    // of the place's key.
    if (!place_key.empty() && place_key.starts_with(folder_key(d.root))) continue;
    // With the identity in the key, another stick under the same letter gets its own look instead
    // of the earlier one's folders. A volume without an identity is told apart by its root alone.
    // The newline divides the parts, as a Windows path cannot contain one.
    std::string key = d.root + '\n' + volumes.volume_identity(d.root).value_or("");
    // The lambda keeps its own copy of the root, since the look may still be running after `d` and
    // this call are gone.
    asked.emplace(d.root, looks.ask(std::move(key), volumes.volume_limit(),
                                    [root = d.root] { return top_folders(root); }));
  }
  std::vector<ReportLine> lines;
  // This second listing supplies the label and sizes the line shows. A drive without a ticket was
  // passed over in the first pass or was not there yet, and gets no line.
  for (const Drive& d : list_drives(by)) {
    auto ticket = asked.find(d.root);
    if (ticket == asked.end()) continue;
    std::optional<Remembered<TopFolders>> top = looks.take(ticket->second, by);
    // Two different gaps end here: no answer to take by the deadline, or an answer saying the root
    // could not be listed. Either way nothing is known of the folders, so the drive is left out
    // rather than shown with a wrong count.
    if (!top || !top->value) continue;
    std::vector<std::string> names = left_out_folders(d, *top->value, in);
    if (!names.empty()) lines.push_back(drive_line(d, names));
  }
  return lines;
}

}  // namespace hv
