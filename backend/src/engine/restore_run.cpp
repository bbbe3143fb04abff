#include "engine/restore_run.h"

#include <optional>
#include <vector>

#include "engine/backup_folder_lock.h"
#include "engine/browse.h"
#include "engine/copy_workers.h"
#include "engine/file_copy.h"
#include "engine/file_outcome.h"
#include "engine/kept_folders.h"
#include "engine/restore_copy.h"
#include "jobs/job_control.h"
#include "places/place_checks.h"
#include "places/skip_rules.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "platform/volumes.h"
#include "records/now.h"
#include "records/settings_file.h"
#include "util/win_path.h"
#include "util/windows_names.h"

namespace hv {
namespace {

constexpr std::string_view kNotNameChars = "\\/:*?\"<>|";

std::string target_folder(const std::optional<std::string>& into) {
  if (into) return *into;
  if (auto desktop = platform::desktop().known_folder(platform::KnownFolder::kDesktop))
    return *desktop;
  return profile_folder();
}

// The first free name of "Restored {name} {time}", then "Restored files {time} (2)", (3)...
// A long name is cut so the folder's own name stays within what a file system takes. The
// item's name goes in as the name it stands for: a character its Windows form carries for
// its place in that name alone (a final dot, a device name's last letter) is itself again.
std::string new_folder_path(std::string_view parent, std::string_view name,
                            const std::string& time) {
  std::string part;
  for (char c : name) {
    if (kNotNameChars.find(c) == std::string_view::npos) part += c;
  }
  if (part.empty()) part = "files";
  constexpr std::string_view kPrefix = "Restored ";
  part = utf8_prefix(part, kMaxNameBytes - kPrefix.size() - 1 - time.size());
  std::string folder = windows_name(std::string(kPrefix) + host_name(part) + " " + time);
  std::string path = join_path(parent, folder);
  for (int n = 2; platform::files().metadata(path, false); ++n) {
    path = join_path(parent, "Restored files " + time + " (" + std::to_string(n) + ")");
  }
  return path;
}

// What a folder of the backup holds, to land under the restore's folder.
struct FolderToRestore {
  std::vector<FileToRestore> files;
  std::vector<std::string> empty_folders;  // where they land, made as they are
};

// A folder of the backup still to be listed, and where it lands.
struct FolderLanding {
  std::string from;
  std::string to;
  std::string rel;  // below the restore's folder
};

// Everything under the folder `item`, to land under `dest`; the walk takes the folder pushed last
// next. Links and junctions are passed over, as the backup never makes them: one planted in the
// backup would lead the restore to files outside it. Each folder below goes into `kept`.
Result<FolderToRestore> list_folder(const std::string& item, const std::string& dest,
                                    KeptFolders& kept) {
  FolderToRestore out;
  std::vector<FileToRestore>& files = out.files;
  std::vector<FolderLanding> stack{{item, dest, ""}};
  while (!stack.empty()) {
    auto [from, to, rel] = std::move(stack.back());
    stack.pop_back();
    auto entries = platform::files().list_dir(from, false);
    if (!entries) return fail(entries.error().message());
    if (entries->empty() && to != dest) out.empty_folders.push_back(to);
    for (const platform::FileInfo& e : *entries) {
      // A named pipe, socket or device holds no file, and the backup never makes one.
      if (is_own_file(e.name) || e.is_link() || e.is_special()) continue;
      std::string source = join_path(from, e.name);
      std::string target = join_path(to, e.name);
      if (e.is_dir()) {
        std::string sub = join_path(rel, e.name);
        kept.add({sub, kept_folder_bits(e.permissions), e.last_write});
        stack.push_back({std::move(source), std::move(target), std::move(sub)});
      } else {
        files.push_back({std::move(source), std::move(target), e.size});
      }
    }
  }
  return out;
}

// The job's result value, or the text that stopped it.
Result<nlohmann::json> restore(const AppState& state, const std::string& path,
                               const std::string& name, const std::optional<std::string>& into) {
  auto& m = platform::files();
  if (std::optional<Dest> place = load_settings().dest) {
    if (auto waiting = left_behind_on(backup_folder_path(*place))) {
      return fail(*held_text(*waiting));
    }
  }
  auto folder = backup_folder(PlaceWait::kAsLongAsItTakes);
  if (!folder) return fail(folder.error());
  if (!item_in_backup(*folder, path)) return fail(std::string(kNotInBackupText));
  // Held before anything is made, so a backup of another program under way stops the restore
  // with nothing changed. A folder that takes no lock file (a read-only drive) is read without
  // one: refusing it would keep the user from their files.
  auto lock = lock_backup_folder(*folder, state.progress, {}, kRestoreNoAnswerText);
  if (auto held = lock ? std::nullopt : held_text(lock.error())) return fail(std::move(*held));

  std::string time = format_local(unix_now(), "%Y-%m-%d %I.%M %p");
  std::string dest = new_folder_path(target_folder(into), name, time);
  auto item = m.metadata(path, false);
  // A folder's contents land in the new folder, which is made with the folder's bits.
  KeptFolders kept(dest);
  if (item && item->is_dir()) kept.add({"", kept_folder_bits(item->permissions)});
  if (auto made = m.create_dirs(dest, kept.modes()); !made) return fail(made.error().message());
  // The new folder fenced in: whatever names the backup holds, nothing lands outside it.
  auto fence = m.fence(dest);
  if (!fence) return fail(fence.error().message());

  std::vector<FileToRestore> files;
  std::vector<std::string> empty_folders;
  if (item && item->is_dir()) {
    auto listed = list_folder(path, dest, kept);
    if (!listed) return fail(listed.error());
    files = std::move(listed->files);
    empty_folders = std::move(listed->empty_folders);
  } else if (item) {
    files.push_back({path, join_path(dest, path_file_name(path)), item->size});
  } else {
    return fail(platform::path_as_shown(path) + " is not in the backup any more.");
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

  RestoreStepResult restored = restore_files(files, dest, *folder, progress, default_copy_workers(),
                                             make_thread, kept.modes());
  progress.with([&](Progress& p) {
    for (std::string& note : restored.notes) {
      if (p.errors.size() < kRestoreNotesLimit) p.errors.push_back(std::move(note));
    }
  });
  if (restored.stop) return fail(std::move(*restored.stop));
  for (const std::string& folder : empty_folders) {
    if (auto made = m.create_dirs(folder, kept.modes()); !made) {
      std::string note = platform::path_as_shown(folder) + ": could not make the folder (" +
                         made.error().message() + ").";
      progress.with([&](Progress& p) {
        if (p.errors.size() < kRestoreNotesLimit) p.errors.push_back(std::move(note));
      });
    }
  }
  kept.set_times();
  return nlohmann::json{{"bytes", restored.bytes}, {"dest", dest}, {"files", restored.files}};
}

}  // namespace

void run_restore(const AppState& state, std::string path, std::string name,
                 std::optional<std::string> into, int64_t no_answer_ms) {
  RunWatchSetup watch;
  watch.limit_ms = no_answer_ms;
  watch.volumes.push_back(volume_at(path, std::string(kRestoreNoAnswerText)));
  std::string target = target_folder(into);
  watch.volumes.push_back(volume_at(target, restore_folder_no_answer_text(target)));
  watch_run(state, watch, [path, name, into](const AppState& own, RunEnd& end) {
    Result<nlohmann::json> result = restore(own, path, name, into);
    if (!end.claim()) return;
    if (!result) return end_job_failed(*own.job, result.error(), {});
    end_job_ok(*own.job, std::move(*result));
  });
}

}  // namespace hv
