/*
 * Finds mail and accounting files on this PC and turns what it finds into report lines. The mail
 * functions do both in one pass: they locate a folder, measure it with folder_stats under a time
 * limit, work out its backup state and append the finished line to the report. Company files are
 * split into a search that touches no Report, so build_report can run it on a pool thread, and a
 * later step that turns its result into lines. A folder that is missing or cannot be listed adds
 * nothing and raises no error.
 */
#include "report/program_lines.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/desktop.h"
#include "platform/files.h"
#include "records/size_texts.h"
#include "report/report_texts.h"
#include "sources/backup_sources.h"
#include "sources/existing_folder.h"
#include "util/unicode.h"
#include "util/win_path.h"

namespace hv {
namespace {

// Each folder measured gets this limit afresh, so two Outlook folders may take twice as long.
constexpr int64_t kMailWalkMs = 5'000;
// One limit for the whole search, shared by all starting folders.
constexpr int64_t kCompanyFileWalkMs = 4'000;
constexpr int kCompanyFileDepth = 6;  // folder levels searched below each starting folder

// ---- Mail ----

bool is_running(const ReportInputs& in, std::string_view program) {
  // The match is exact, case included.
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
    // With C:\Users\me picked, AppData\Local lies between the pick and the mail folder, so that
    // pick does not count. A pick of AppData\Local itself has the same key and counts, and one
    // below it, such as Local\Microsoft, does not contain it and counts too.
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
  // Zero means no file gave a usable time, and a date made from it would be meaningless.
  if (s.newest >= 1)
    line = add_line_fact_if_set(std::move(line), "Last changed", day_text(s.newest));
  line = add_line_fact(std::move(line), "Outlook", open ? "Open now" : "Closed");
  if (open) {
    line = set_line_text(std::move(line),
                         "Close Outlook before a backup so its mail file can be copied.");
  }
  return with_backup_state(std::move(line), state, m);
}

// Looks only at the top level of Outlook's folder. Names are lowered first, so "MAIL.OST" matches
// too, and a listing that fails counts as no such file.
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

}  // namespace

// Looks in Outlook's data folder and in "Outlook Files" under Documents, with a line for each that
// holds .pst files. The .ost cache is asked about only when neither gave a line, so a PC with both
// kinds shows just the .pst folders.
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
    // The condition covers both the presence of data and the key match. Outlook's data folder
    // needs the narrower test because of the AppData\Local skip rule; the one under Documents is
    // judged by the picked folders alone.
    bool picked = data && folder_key(m) == folder_key(*data) ? outlook_folder_in_backup(m, in)
                                                             : is_in_backup(in.picked, m);
    report.lines.push_back(outlook_line(m, s, in_backup_state(in, picked, m), open));
    any = true;
  }
  if (any) return;
  auto local = platform::desktop().known_folder(platform::KnownFolder::kLocalAppData);
  if (local && has_ost_file(*local)) report.lines.push_back(server_mail_line());
}

// Unlike Outlook, an existing profiles folder gets a line even when no file was counted. The size
// is what the walk reached within its limit.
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

namespace {

// An environment value used as a folder: only an absolute path counts.
std::optional<std::string> env_folder(std::string_view name) {
  auto value = platform::desktop().env(name);
  // A relative path would depend on the process's current folder, so it is turned down like a
  // missing value.
  if (!value || !is_valid_utf8(*value) || !is_absolute_path(*value)) return std::nullopt;
  return value;
}

// Walks depth first with its own stack and adds to `found`, which the caller passes on from one
// starting folder to the next.
void count_company_files(const std::string& root, int64_t deadline_ms,
                         std::vector<FolderCount>& found) {
  std::vector<std::pair<std::string, int>> stack = {{root, 0}};
  while (!stack.empty()) {
    // Moved out before pop_back, which destroys the element.
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    // Checked between folders only, so a folder once listed is counted whole. What was found
    // before the limit stays in `found`.
    if (mono_ms() > deadline_ms) return;
    auto entries = platform::files().list_dir(folder);
    if (!entries) continue;
    for (const platform::FileInfo& e : *entries) {
      // Following a link could lead back up the tree or out of it.
      if (e.is_link() || e.is_special()) continue;
      if (e.is_dir()) {
        // The root has depth 0. A folder at depth 5 still adds its children, which are listed at
        // depth 6, but theirs are not.
        if (depth <= kCompanyFileDepth - 1 && !e.name.starts_with(".")) {
          stack.emplace_back(join_path(folder, e.name), depth + 1);
        }
      } else if (to_lower(e.name).ends_with(".qbw")) {
        auto it = std::ranges::find(found, folder, &FolderCount::folder);
        // A folder's entry is made at its first match, starting at 0 so the increment below makes
        // it 1. insert returns the new element's position, which holds even if the vector moved
        // its storage.
        if (it == found.end()) it = found.insert(found.end(), {folder, 0});
        ++it->count;
      }
    }
  }
}

}  // namespace

std::vector<FolderCount> find_company_files(const std::vector<PcFolder>& known) {
  std::vector<std::string> roots;
  for (const PcFolder& k : known) {
    if (is_documents_or_desktop(k)) roots.push_back(k.path);
  }
  roots.push_back(join_path(env_folder("PUBLIC").value_or("C:\\Users\\Public"), "Documents"));
  // Set once before the loop: a slow first folder leaves less time for the later ones, and past
  // the limit they return at once.
  int64_t deadline = mono_ms() + kCompanyFileWalkMs;
  std::vector<FolderCount> found;
  for (const std::string& root : roots) count_company_files(root, deadline, found);
  return found;
}

void add_company_file_lines(Report& report, const ReportInputs& in,
                            const std::vector<FolderCount>& found) {
  // Any program whose name starts with "qbw" counts as open, and the answer applies to all the
  // lines, whichever folder the open file is in.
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

}  // namespace hv
