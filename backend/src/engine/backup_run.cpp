#include "engine/backup_run.h"

#include <exception>
#include <optional>

#include "caches/caches.h"
#include "engine/change_scan.h"
#include "engine/file_copy.h"
#include "engine/older_copies.h"
#include "jobs/job_control.h"
#include "places/drives.h"
#include "places/eject.h"
#include "places/place_checks.h"
#include "places/skip_rules.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "records/history.h"
#include "records/now.h"
#include "records/settings_file.h"
#include "records/size_texts.h"
#include "records/used_size.h"
#include "sources/backup_sources.h"
#include "util/win_path.h"

namespace hv {
namespace {

using platform::machine;

constexpr uint64_t kRoomMargin = 536'870'912;  // 512 MiB
constexpr size_t kRecentLimit = 500;
constexpr size_t kProgressNotesLimit = 500;
constexpr uint32_t kKeptWhenUnpinning = 0x2127;

// A stop of the run: the text becomes Job.error and the failed Run's message.
struct Stop {
  std::string text;
};

bool is_disk_full(const OsError& e) {
  return e.code == win::kHandleDiskFull || e.code == win::kDiskFull;
}

bool ejectable(const Dest& dest) { return dest.kind == "removable" || dest.kind == "fixed"; }

void mark_unpinned(const std::string& path, bool unless_pinned) {
  auto& m = machine();
  auto attrs = m.get_attributes(path);
  if (!attrs) return;
  if (*attrs & platform::attr::kUnpinned) return;
  if (unless_pinned && (*attrs & platform::attr::kPinned)) return;
  (void)m.set_attributes(path, (*attrs & kKeptWhenUnpinning) | platform::attr::kUnpinned);
}

class BackupRun {
 public:
  BackupRun(const AppState& state, const PhoneStep& phones) : state_(state), phones_(phones) {}

  // The finished Run; a Stop on every failure.
  Run run() {
    Settings settings = load_settings();
    if (!settings.dest) throw Stop{"Pick where to keep the backup first."};
    dest_ = *settings.dest;
    if (picked_folders(settings).empty()) {
      throw Stop{"Nothing is picked to back up. Pick folders in What to back up."};
    }
    DestSpace space = check_dest(dest_.root);
    if (!space.present) {
      throw Stop{dest_missing_message(dest_) + " " +
                 (ejectable(dest_) ? "Plug it in and click Back up now." : "Then click Back up now.")};
    }
    folder_ = backup_folder_path(dest_);
    make_backup_folder();

    std::vector<Source> sources = backup_sources(settings);
    scan_ = scan_changes(folder_, sources, settings.cloud_fetch, *state_.progress);
    state_.job->with([&](Job& j) {
      j.est_bytes = scan_.needed_bytes;
      j.est_files = scan_.new_files + scan_.changed_files;
    });

    make_room(space.free);

    set_phase("Backing up");
    std::string set_name = snapshot_name(unix_now());
    int64_t started_ms = platform::clock().monotonic_ms();
    notes_ = scan_.problems;
    make_backup_folder();
    move_missing(set_name);
    copy_files(set_name);
    state_.progress->with([&](Progress& p) {
      if (notes_.size() < kProgressNotesLimit) p.errors = notes_;
    });
    double seconds = static_cast<double>(platform::clock().monotonic_ms() - started_ms) / 1000.0;

    if (removed_ != 0) {
      std::string sets = removed_ == 1 ? "set of older copies"
                                       : std::to_string(removed_) + " sets of older copies";
      notes_.push_back(dest_.label + " was getting full, so the oldest " + sets + " in \"" +
                       std::string(kOlderCopies) +
                       "\" were removed to make room. Your current files are all there.");
    }
    write_recent(folder_, copied_);
    std::vector<PhoneRun> phone_runs;
    if (phones_) phone_runs = phones_(folder_, state_);
    if (dest_.kind == "cloud") unpin_backup(folder_);
    forget_used_size();
    clear_report_cache();
    bool ejected = false;
    if (settings.eject_after && ejectable(dest_)) {
      set_phase("Ejecting the drive");
      ejected = eject_drive(dest_.root);
    }

    Run run;
    run.when = unix_now();
    run.ok = true;
    run.message = notes_.empty()       ? "Finished"
                  : notes_.size() == 1 ? "Finished, with 1 note"
                                       : "Finished, with " + std::to_string(notes_.size()) + " notes";
    run.dest = dest_.root;
    run.files_new = files_new_;
    run.files_changed = files_changed_;
    run.total_files = scan_.total_files;
    run.total_bytes = scan_.total_bytes;
    run.bytes_added = bytes_added_;
    run.seconds = seconds;
    run.problems = notes_;
    run.ejected = ejected;
    run.phones = std::move(phone_runs);
    return run;
  }

 private:
  void set_phase(std::string phase) {
    state_.job->with([&](Job& j) { j.phase = std::move(phase); });
  }

  void make_backup_folder() {
    if (auto made = machine().create_dirs(folder_); !made) {
      throw Stop{backup_folder_error(folder_, made.error())};
    }
  }

  // Removes the oldest sets of older copies until the place has room, but only when removing
  // them all could make that room: history is never given up for a run that fails anyway. A
  // free space that cannot be read stops the removing: it is never taken for a full drive.
  void make_room(uint64_t free) {
    uint64_t need = scan_.needed_bytes + kRoomMargin;
    if (free < need) {
      set_phase("Making room");
      std::vector<OlderCopySet> sets = list_older_copies(folder_);
      if (sets_could_make_room(sets, free, need)) remove_sets_until_room(sets, need);
      auto room = disk_space(dest_.root);
      if (room) free = room->free;
    }
    if (free < need) {
      throw Stop{dest_.label + " does not have room for this backup. It needs about " +
                 size_text(need) + " more and the drive has " + size_text(free) +
                 " free. Use a bigger drive, or email Holvanta at " + std::string(kSupportEmail) +
                 " for help."};
    }
  }

  // Measures the sets oldest first, only as far as needed to know.
  static bool sets_could_make_room(const std::vector<OlderCopySet>& sets, uint64_t free,
                                   uint64_t need) {
    uint64_t could_free = free;
    for (const OlderCopySet& set : sets) {
      if (could_free >= need) break;
      could_free += older_copy_set_bytes(set);
    }
    return could_free >= need;
  }

  void remove_sets_until_room(const std::vector<OlderCopySet>& sets, uint64_t need) {
    for (const OlderCopySet& set : sets) {
      auto room = disk_space(dest_.root);
      if (!room || room->free >= need) break;
      if (machine().remove_tree(set.path)) {
        ++removed_;
      } else {
        stop_if_place_gone();
      }
    }
  }

  // Any failed operation on the backup place may mean the place itself is gone; the run
  // then stops instead of turning every file left into a note.
  void stop_if_place_gone() {
    if (!machine().metadata(folder_, true)) {
      throw Stop{"The backup drive was unplugged or can't be reached."};
    }
  }

  // A file that could not be written into the backup place. The first such note is kept: a
  // run that wrote no file at all fails with it.
  void add_place_note(std::string note) {
    if (!first_place_note_) first_place_note_ = note;
    notes_.push_back(std::move(note));
  }

  void stop_if_nothing_written() {
    if (files_new_ + files_changed_ == 0 && first_place_note_) {
      throw Stop{"No file could be copied into the backup. " + *first_place_note_};
    }
  }

  void move_missing(const std::string& set_name) {
    auto& m = machine();
    for (const std::string& rel : scan_.missing) {
      auto moved = move_to_older_copies(folder_, rel, set_name);
      std::string copy = join_path(folder_, rel);
      if (!moved) {
        stop_if_place_gone();
        notes_.push_back(copy + ": could not move the old copy to " + std::string(kOlderCopies) +
                         " (" + moved.error().message() + ").");
        continue;
      }
      // Folders the move left empty go too, up to (not including) the backup folder.
      for (std::string dir = path_parent(copy);
           !dir.empty() && path_is_within(dir, folder_) && !same_path(dir, folder_);
           dir = path_parent(dir)) {
        if (!m.remove_dir(dir)) break;
      }
    }
  }

  void copy_files(const std::string& set_name) {
    state_.progress->with([&](Progress& p) {
      p.title = scan_.fetch_files != 0 ? "Copying files (and downloading the ones kept only online)"
                                       : "Copying files";
      p.total = scan_.needed_bytes;
      p.done = 0;
      p.bytes = true;
      p.moved_at = unix_now_ms();
    });
    for (const FileToCopy& file : scan_.to_copy) copy_one(file, set_name);
    stop_if_nothing_written();
  }

  // Makes the folder a file goes into; false (with a note) when it cannot be made.
  bool make_parent(const std::string& parent) {
    if (parent == made_parent_) return true;  // files of one folder come one after another
    auto made = machine().create_dirs(parent);
    if (!made) {
      if (is_disk_full(made.error())) throw Stop{"The backup drive is full."};
      stop_if_place_gone();
      add_place_note(parent + ": could not make the folder (" + made.error().message() + ").");
      return false;
    }
    made_parent_ = parent;
    return true;
  }

  void copy_one(const FileToCopy& file, const std::string& set_name) {
    auto& m = machine();
    Locked<Progress>& progress = *state_.progress;
    std::string target = join_path(folder_, file.rel);
    if (!make_parent(path_parent(target))) return;
    std::string partial = partial_path(target);
    uint64_t done_before = 0;
    std::string name = path_file_name(file.rel);
    progress.with([&](Progress& p) {
      p.current = name;
      done_before = p.done;
    });
    wait_while_paused(progress);
    CopyOutcome outcome;
    auto copied = copy_file(file.src, partial, progress, &outcome);
    if (!copied) {
      if (outcome.target_made) (void)m.remove_file(partial);
      progress.with([&](Progress& p) { p.done = done_before + file.size; });
      if (is_disk_full(copied.error())) throw Stop{"The backup drive is full."};
      stop_if_place_gone();
      if (outcome.failed_end == CopyEnd::kTarget) {
        add_place_note(target + ": could not be written (" + copied.error().message() + ").");
      } else {
        notes_.push_back(
            file.src +
            (file.fetch ? ": this file is kept online only and could not be downloaded to copy "
                          "it. Check the internet connection and that the cloud app (like "
                          "OneDrive) is signed in ("
                        : ": could not be read, it may be open in a program (") +
            copied.error().message() + ").");
      }
      return;
    }
    if (!finish_copy(file, partial, target, set_name)) return;
    bytes_added_ += *copied;
    if (file.fetch) mark_unpinned(file.src, true);
    ++(file.changed ? files_changed_ : files_new_);
    if (copied_.size() < kRecentLimit) copied_.push_back(file.rel);
  }

  // Gives the partial copy the target's name. Whatever plain file stands at the target is
  // kept as an older copy, even one the scan did not see (a file that appeared since, or a
  // name differing only in case). False (with a note, the partial deleted) on failure.
  bool finish_copy(const FileToCopy& file, const std::string& partial, const std::string& target,
                   const std::string& set_name) {
    auto& m = machine();
    auto renamed = m.rename(partial, target, false);
    if (!renamed && renamed.error().code == win::kAlreadyExists) {
      auto standing = m.metadata(target, true);
      if (standing && !standing->is_dir()) {
        auto moved = move_to_older_copies(folder_, file.rel, set_name);
        if (!moved) {
          (void)m.remove_file(partial);
          stop_if_place_gone();
          add_place_note(target + ": could not move the old copy to " + std::string(kOlderCopies) +
                         " (" + moved.error().message() + ").");
          return false;
        }
      }
      renamed = m.rename(partial, target, true);
    }
    if (!renamed) {
      (void)m.remove_file(partial);
      stop_if_place_gone();
      add_place_note(target + ": could not finish the copy (" + renamed.error().message() + ").");
      return false;
    }
    return true;
  }

  AppState state_;
  const PhoneStep& phones_;
  Dest dest_;
  std::string folder_;
  ScanResult scan_;
  std::vector<std::string> notes_;
  std::vector<std::string> copied_;
  std::optional<std::string> first_place_note_;
  std::string made_parent_;
  uint64_t removed_ = 0;
  uint64_t files_new_ = 0;
  uint64_t files_changed_ = 0;
  uint64_t bytes_added_ = 0;
};

}  // namespace

std::string backup_folder_error(std::string_view folder, const OsError& error) {
  return "Could not make the backup folder " + std::string(folder) + ": " + error.message();
}

void unpin_backup(std::string_view backup_folder) {
  auto& m = machine();
  std::vector<std::string> stack{std::string(backup_folder)};
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    mark_unpinned(dir, false);
    auto entries = m.list_dir(dir);
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (e.is_link()) continue;
      std::string path = join_path(dir, e.name);
      if (e.is_dir()) {
        stack.push_back(std::move(path));
      } else {
        mark_unpinned(path, false);
      }
    }
  }
}

void run_backup(const AppState& state, const PhoneStep& phones) {
  Run run;
  try {
    run = BackupRun(state, phones).run();
  } catch (const Stop& stop) {
    end_job_failed(*state.job, stop.text, history_failure_hook(""));
    return;
  }
  append_history(run);
  end_job_ok(*state.job, run_to_value(run));
}

}  // namespace hv
