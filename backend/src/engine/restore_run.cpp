#include "engine/restore_run.h"

#include <vector>

#include "engine/browse.h"
#include "engine/file_copy.h"
#include "jobs/job_control.h"
#include "places/place_checks.h"
#include "places/skip_rules.h"
#include "platform/machine.h"
#include "platform/profile.h"
#include "records/now.h"
#include "util/win_path.h"

namespace hv {
namespace {

using platform::machine;

constexpr size_t kRestoreNotesLimit = 200;
constexpr std::string_view kNotNameChars = "\\/:*?\"<>|";

// A stop of the run: the text becomes Job.error.
struct Stop {
  std::string text;
};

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
std::string new_folder_path(std::string_view parent, std::string_view name,
                            const std::string& time) {
  std::string part;
  for (char c : name) {
    if (kNotNameChars.find(c) == std::string_view::npos) part += c;
  }
  if (part.empty()) part = "files";
  std::string path = join_path(parent, "Restored " + part + " " + time);
  for (int n = 2; machine().metadata(path, false); ++n) {
    path = join_path(parent, "Restored files " + time + " (" + std::to_string(n) + ")");
  }
  return path;
}

// Everything under the folder `item`, to land under `dest`; the walk takes the folder pushed last
// next, and never enters links.
std::vector<FileToRestore> list_folder(const std::string& item, const std::string& dest) {
  std::vector<FileToRestore> files;
  std::vector<std::pair<std::string, std::string>> stack{{item, dest}};
  while (!stack.empty()) {
    auto [from, to] = std::move(stack.back());
    stack.pop_back();
    auto entries = machine().list_dir(from, false);
    if (!entries) throw Stop{entries.error().message()};
    for (const platform::FileInfo& e : *entries) {
      if (e.name.ends_with(kPartialSuffix)) continue;
      std::string source = join_path(from, e.name);
      std::string target = join_path(to, e.name);
      if (e.is_dir() && !e.is_link()) {
        stack.emplace_back(std::move(source), std::move(target));
      } else {
        files.push_back({std::move(source), std::move(target), e.size});
      }
    }
  }
  return files;
}

nlohmann::json restore(const AppState& state, const std::string& path, const std::string& name,
                       const std::optional<std::string>& into) {
  auto& m = machine();
  auto folder = backup_folder();
  if (!folder) throw Stop{folder.error()};
  if (!resolve_in_backup(*folder, path)) throw Stop{std::string(kNotInBackupText)};

  std::string time = format_local(unix_now(), "%Y-%m-%d %I.%M %p");
  std::string dest = new_folder_path(target_folder(into), name, time);
  if (auto made = m.create_dirs(dest); !made) throw Stop{made.error().message()};

  std::vector<FileToRestore> files;
  auto item = m.metadata(path, true);
  if (item && item->is_dir()) {
    files = list_folder(path, dest);
  } else if (item) {
    files.push_back({path, join_path(dest, path_file_name(path)), item->size});
  } else {
    throw Stop{path + " is not in the backup any more."};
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
  for (const FileToRestore& f : files) {
    if (auto made = m.create_dirs(path_parent(f.target)); !made) {
      throw Stop{made.error().message()};
    }
    auto copied = copy_file(f.source, f.target, progress);
    if (copied) {
      ++files_copied;
      bytes_copied += *copied;
      continue;
    }
    // The target lies in the new folder, so nothing the user had is lost by removing it, and a
    // cut-off file under the real name would pass for a good one.
    (void)m.remove_file(f.target);
    if (!m.metadata(*folder, true)) {
      throw Stop{"The backup drive was unplugged or can't be reached."};
    }
    progress.with([&](Progress& p) {
      if (p.errors.size() < kRestoreNotesLimit) {
        p.errors.push_back(f.source + ": " + copied.error().message());
      }
    });
  }
  return {{"bytes", bytes_copied}, {"dest", dest}, {"files", files_copied}};
}

}  // namespace

void run_restore(const AppState& state, std::string path, std::string name,
                 std::optional<std::string> into) {
  nlohmann::json result;
  try {
    result = restore(state, path, name, into);
  } catch (const Stop& stop) {
    end_job_failed(*state.job, stop.text, {});
    return;
  }
  end_job_ok(*state.job, std::move(result));
}

}  // namespace hv
