#include "engine/restore_run.h"

#include <optional>
#include <unordered_map>
#include <vector>

#include "engine/browse.h"
#include "engine/file_copy.h"
#include "engine/file_outcome.h"
#include "jobs/job_control.h"
#include "places/place_checks.h"
#include "places/skip_rules.h"
#include "platform/machine.h"
#include "platform/profile.h"
#include "records/now.h"
#include "util/unicode.h"
#include "util/win_path.h"

namespace hv {
namespace {

using platform::machine;

constexpr size_t kRestoreNotesLimit = 200;
constexpr std::string_view kNotNameChars = "\\/:*?\"<>|";

struct FileToRestore {
  std::string source;
  std::string target;
  uint64_t size = 0;
};

std::string target_folder(const std::optional<std::string>& into) {
  if (into) return *into;
  if (auto desktop = machine().known_folder(platform::KnownFolder::kDesktop)) return *desktop;
  return profile_folder();
}

// The first free name of "Restored {name} {time}", then "Restored files {time} (2)", (3)...
// A long name is cut so the folder's own name stays within what a file system takes.
std::string new_folder_path(std::string_view parent, std::string_view name,
                            const std::string& time) {
  std::string part;
  for (char c : name) {
    if (kNotNameChars.find(c) == std::string_view::npos) part += c;
  }
  if (part.empty()) part = "files";
  constexpr std::string_view kPrefix = "Restored ";
  part = utf8_prefix(part, kMaxNameBytes - kPrefix.size() - 1 - time.size());
  std::string path = join_path(parent, std::string(kPrefix) + part + " " + time);
  for (int n = 2; machine().metadata(path, false); ++n) {
    path = join_path(parent, "Restored files " + time + " (" + std::to_string(n) + ")");
  }
  return path;
}

// Everything under the folder `item`, to land under `dest`; the walk takes the folder pushed last
// next. Links and junctions are passed over, as the backup never makes them: one planted in the
// backup would lead the restore to files outside it.
Result<std::vector<FileToRestore>> list_folder(const std::string& item, const std::string& dest) {
  std::vector<FileToRestore> files;
  std::vector<std::pair<std::string, std::string>> stack{{item, dest}};
  while (!stack.empty()) {
    auto [from, to] = std::move(stack.back());
    stack.pop_back();
    auto entries = machine().list_dir(from, false);
    if (!entries) return fail(entries.error().message());
    for (const platform::FileInfo& e : *entries) {
      // A named pipe, socket or device holds no file, and the backup never makes one.
      if (e.name.ends_with(kPartialSuffix) || e.is_link() || e.is_special()) continue;
      std::string source = join_path(from, e.name);
      std::string target = join_path(to, e.name);
      if (e.is_dir()) {
        stack.emplace_back(std::move(source), std::move(target));
      } else {
        files.push_back({std::move(source), std::move(target), e.size});
      }
    }
  }
  return files;
}

// The names taken in the folders a restore writes into. Where a folder does not tell names apart
// by letter case, its names are compared by their full case folding, so "Straße" and "STRASSE"
// are one name: it is listed once, when first written into, and then learns what the restore
// puts there.
class TakenNames {
 public:
  // The name of what stands at `path`: under that very name, or under one differing only in
  // letter case where the folder does not tell them apart (a case twin restored first leaves
  // the other's name free on a PC that holds both). Nothing when the name is free.
  std::optional<std::string> standing(const std::string& path) {
    std::string name = path_file_name(path);
    Folder& folder = folder_of(path_parent(path));
    auto there = machine().metadata(path, false);
    if (there && (there->name == name || !folder.by_case)) return there->name;
    if (folder.by_case) return std::nullopt;
    auto twin = folder.by_folded.find(fold_case(name));
    if (twin == folder.by_folded.end()) return std::nullopt;
    return twin->second;
  }

  void add(const std::string& path) {
    Folder& folder = folder_of(path_parent(path));
    std::string name = path_file_name(path);
    if (!folder.by_case) folder.by_folded.emplace(fold_case(name), name);
  }

 private:
  struct Folder {
    bool by_case = false;
    std::unordered_map<std::string, std::string> by_folded;
  };

  Folder& folder_of(const std::string& dir) {
    auto [it, added] = folders_.try_emplace(dir);
    if (!added) return it->second;
    Folder& folder = it->second;
    folder.by_case = machine().names_differ_by_case(dir);
    if (folder.by_case) return folder;
    if (auto entries = machine().list_dir(dir, false)) {
      for (const platform::FileInfo& e : *entries) {
        folder.by_folded.emplace(fold_case(e.name), e.name);
      }
    }
    return folder;
  }

  std::unordered_map<std::string, Folder> folders_;  // by the path the restore built
};

// Why `path` cannot take a new file, given the name of what stands there: that very name, or
// (where the folder does not tell names apart by letter case) one that differs only in case.
std::string taken_note(const std::string& path, const std::string& standing) {
  if (standing != path_file_name(path)) {
    return "not restored, because " + standing +
           " is already there and this folder cannot hold two names that differ only in "
           "letter case.";
  }
  return OsError{win::kAlreadyExists}.message();
}

// Copies one file into place, in its folder made first, through a partial file that this call
// makes itself, so nothing that stands on the PC is emptied, replaced or removed: a taken name
// (a case twin, or a file put there meanwhile) is left alone. Gives the bytes copied, or the
// outcome of the failure: a note, or the stop of the run (when the backup drive has gone).
Result<uint64_t, FileOutcome> restore_file(const FileToRestore& f, Locked<Progress>& progress,
                                           const std::string& backup, TakenNames& taken) {
  auto& m = machine();
  auto failed = [&](FailedStep step, uint32_t code, std::string reason) {
    return fail(file_outcome({CopyJob::kRestore, step, f.source, f.target, code, std::move(reason)},
                             [&] { return !m.volume_reachable(backup); }));
  };
  if (auto made = m.create_dirs(path_parent(f.target)); !made) {
    return failed(FailedStep::kFolder, made.error().code, made.error().message());
  }
  std::string partial = partial_path(f.target);
  for (const std::string& name : {f.target, partial}) {
    if (auto standing = taken.standing(name)) {
      return failed(FailedStep::kRefused, 0, taken_note(name, *standing));
    }
  }
  CopyOutcome outcome;
  auto copied = copy_file(f.source, partial, progress, &outcome);
  if (!copied) {
    if (outcome.target_made) (void)m.remove_file(partial);
    return failed(failed_step(outcome), copied.error().code, copied.error().message());
  }
  if (auto renamed = m.rename(partial, f.target, false); !renamed) {
    (void)m.remove_file(partial);
    uint32_t code = renamed.error().code;
    if (code == win::kAlreadyExists) {
      return failed(
          FailedStep::kName, code,
          taken_note(f.target, taken.standing(f.target).value_or(path_file_name(f.target))));
    }
    return failed(FailedStep::kName, code, renamed.error().message());
  }
  taken.add(f.target);
  return *copied;
}

// The job's result value, or the text that stopped it.
Result<nlohmann::json> restore(const AppState& state, const std::string& path,
                               const std::string& name, const std::optional<std::string>& into) {
  auto& m = machine();
  auto folder = backup_folder();
  if (!folder) return fail(folder.error());
  if (!item_in_backup(*folder, path)) return fail(std::string(kNotInBackupText));

  std::string time = format_local(unix_now(), "%Y-%m-%d %I.%M %p");
  std::string dest = new_folder_path(target_folder(into), name, time);
  if (auto made = m.create_dirs(dest); !made) return fail(made.error().message());
  // The new folder fenced in: whatever names the backup holds, nothing lands outside it.
  auto fence = m.fence(dest);
  if (!fence) return fail(fence.error().message());

  std::vector<FileToRestore> files;
  auto item = m.metadata(path, false);
  if (item && item->is_dir()) {
    auto listed = list_folder(path, dest);
    if (!listed) return fail(listed.error());
    files = std::move(*listed);
  } else if (item) {
    files.push_back({path, join_path(dest, path_file_name(path)), item->size});
  } else {
    return fail(path + " is not in the backup any more.");
  }

  Locked<Progress>& progress = *state.progress;
  uint64_t total = 0;
  for (const FileToRestore& f : files) total += f.size;
  progress.with([&](Progress& p) {
    p.title = "Getting files back";
    p.total = total;
    p.done = 0;
    p.bytes = true;
  });

  uint64_t files_copied = 0, bytes_copied = 0;
  TakenNames taken;
  for (const FileToRestore& f : files) {
    auto copied = restore_file(f, progress, *folder, taken);
    if (copied) {
      ++files_copied;
      bytes_copied += *copied;
      continue;
    }
    FileOutcome& fate = copied.error();
    if (fate.verdict == FileVerdict::kStop) return fail(std::move(fate.text));
    progress.with([&](Progress& p) {
      if (p.errors.size() < kRestoreNotesLimit) p.errors.push_back(std::move(fate.text));
    });
  }
  return nlohmann::json{{"bytes", bytes_copied}, {"dest", dest}, {"files", files_copied}};
}

}  // namespace

void run_restore(const AppState& state, std::string path, std::string name,
                 std::optional<std::string> into) {
  Result<nlohmann::json> result = restore(state, path, name, into);
  if (!result) return end_job_failed(*state.job, result.error(), {});
  end_job_ok(*state.job, std::move(*result));
}

}  // namespace hv
