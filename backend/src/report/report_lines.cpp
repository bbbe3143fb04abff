/*
 * Decides what a report line says about a folder and its backup. A path is matched against the
 * picked folders, then mapped through the sources to its copy folder, which is looked up on the
 * backup place; the resulting state drives the line's kind, fact, text and action. The inputs are
 * only read, while the disk is asked anew for each folder that gets that far.
 */
#include "report/report_lines.h"

#include <optional>

#include "platform/clock.h"
#include "platform/files.h"
#include "records/size_texts.h"
#include "report/report_texts.h"
#include "util/win_path.h"

namespace hv {
namespace {

// The folder `path` lands in inside the backup folder; nothing when no Source holds it.
std::optional<std::string> copy_folder_of(const ReportInputs& in, const std::string& path) {
  // The first source holding the path wins. With source C:\Photos, rel "Photos" and path
  // C:\Photos\2024\May, the names beyond the source's own are appended, giving Photos\2024\May
  // inside the backup folder.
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

}  // namespace

// The order of the tests matters: the cheap answers come first, and the place must be known to be
// reachable before a missing copy folder may be read as "not yet".
InBackup in_backup_state(const ReportInputs& in, bool picked, const std::string& path) {
  if (!picked) return InBackup::kNo;
  if (!in.backed_up) return InBackup::kNotYet;
  auto& machine = platform::files();
  // An unplugged place, or one that stopped answering, shows nothing of what it holds.
  if (!in.place_present || !machine.volume_reachable(in.backup_folder)) return InBackup::kUnknown;
  auto copy = copy_folder_of(in, path);
  // Without a source there is no copy folder to look for, so the finished backup alone decides.
  if (!copy) return InBackup::kYes;
  auto info = machine.metadata(*copy, true);
  return info && info->is_dir() ? InBackup::kYes : InBackup::kNotYet;
}

InBackup in_backup_state(const ReportInputs& in, const std::string& path) {
  return in_backup_state(in, is_in_backup(in.picked, path), path);
}

std::string line_kind(InBackup state, bool trouble) {
  if (trouble || state == InBackup::kNo) return "warn";
  return state == InBackup::kYes ? "ok" : "info";
}

std::string in_backup_fact(InBackup state) {
  switch (state) {
    case InBackup::kYes:
      return "Yes";
    case InBackup::kNotYet:
      return "Not yet";
    case InBackup::kUnknown:
      return "Can't tell now";
    case InBackup::kNo:
      break;
  }
  return "No";
}

ReportLine with_backup_state(ReportLine line, InBackup state, const std::string& path,
                             const char* not_in_text) {
  // Only an empty text is filled here, so a more specific one set earlier survives.
  if (state == InBackup::kNotYet && line.text.empty()) {
    return set_line_text(std::move(line), "The next backup copies it.");
  }
  // The add action is offered for kNo alone; the other states leave with no action added.
  if (state != InBackup::kNo) return line;
  if (not_in_text) line = set_line_text(std::move(line), not_in_text);
  return set_line_action(std::move(line), "add", path, "Add it");
}

int64_t mono_ms() { return platform::clock().monotonic_ms(); }

// The deadline is a point on the monotonic clock, not a duration, so it is worked out at the call
// and each walk gets its full time.
FolderStats walk_stats(const std::string& path) {
  return folder_stats(path, std::nullopt, mono_ms() + kFolderWalkMs);
}

std::string count_and_size(uint64_t files, uint64_t bytes) {
  return count_text(files) + " \u00b7 " + size_text(bytes);
}

}  // namespace hv
