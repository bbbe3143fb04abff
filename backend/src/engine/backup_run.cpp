#include "engine/backup_run.h"

#include <algorithm>
#include <optional>

#include "caches/caches.h"
#include "engine/backup_copy.h"
#include "engine/backup_folder_lock.h"
#include "engine/change_scan.h"
#include "engine/file_copy.h"
#include "engine/file_outcome.h"
#include "engine/index_update.h"
#include "engine/kept_files.h"
#include "engine/kept_folders.h"
#include "engine/older_copies.h"
#include "engine/run_watch.h"
#include "jobs/job_control.h"
#include "places/drives.h"
#include "places/eject.h"
#include "places/place_checks.h"
#include "places/skip_rules.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "platform/volumes.h"
#include "records/history.h"
#include "records/now.h"
#include "records/settings_file.h"
#include "records/size_texts.h"
#include "records/used_size.h"
#include "sources/backup_sources.h"
#include "util/win_path.h"

namespace hv {
namespace {

constexpr uint64_t kRoomMargin = 536'870'912;  // 512 MiB

// Whether `folder` is missing or empty: a search index of it has nothing in it.
bool holds_nothing(const std::string& folder) {
  auto& files = platform::files();
  if (!files.metadata(folder, false)) return true;
  auto entries = files.list_dir(folder);
  return entries && entries->empty();
}

// The room a backup leaves free beside its copies: 512 MiB, or a tenth of a drive too small to
// spare that, so a small stick can hold a small backup. A drive that tells no size keeps 512 MiB.
uint64_t room_margin(uint64_t total) {
  return total == 0 ? kRoomMargin : std::min(kRoomMargin, total / 10);
}
constexpr size_t kProgressNotesLimit = 500;
constexpr size_t kKeptNotes = 1000;

// The notes of one run: the first ones kept in order, the rest only counted, so a run with a
// note for each of a hundred thousand files stays small in the history and on every poll.
class RunNotes {
 public:
  void add(std::string text) {
    if (kept_.size() < kKeptNotes) {
      kept_.push_back(std::move(text));
    } else {
      ++more_;
    }
  }
  void add_all(std::vector<std::string> texts) {
    for (std::string& text : texts) add(std::move(text));
  }
  uint64_t count() const { return kept_.size() + more_; }
  const std::vector<std::string>& kept() const { return kept_; }
  uint64_t more() const { return more_; }

 private:
  std::vector<std::string> kept_;
  uint64_t more_ = 0;
};

// The folders a backup of `settings` reads, as the settings name them, without a look at any
// drive (a look at a folder on a stick that hangs would hang before the run is watched): the
// user folder, which holds the known folders, and each folder added.
std::vector<std::string> read_folders(const Settings& settings) {
  std::vector<std::string> folders{profile_folder()};
  folders.insert(folders.end(), settings.extra.begin(), settings.extra.end());
  return folders;
}

bool ejectable(const Dest& dest) {
  return dest.kind == PlaceKind::kRemovable || dest.kind == PlaceKind::kFixed;
}

class BackupRun {
 public:
  BackupRun(const AppState& state, const PhoneStep& phones, const BackupOptions& options)
      : state_(state), phones_(phones), options_(options) {}

  // The finished Run, or the text that stopped it (Job.error and the failed Run's message).
  Result<Run> run() {
    Settings settings = load_settings();
    if (!settings.dest) return fail("Pick where to keep the backup first.");
    dest_ = *settings.dest;
    folder_ = backup_folder_path(dest_);
    if (picked_folders(settings).empty()) {
      return fail("Nothing is picked to back up. Pick folders in What to back up.");
    }
    if (auto waiting = left_behind_on(folder_)) return fail(*held_text(*waiting));
    DestSpace space = check_dest(dest_);
    if (!space.present) {
      return fail(
          dest_missing_message(dest_) + " " +
          (ejectable(dest_) ? "Plug it in and click Back up now." : "Then click Back up now."));
    }
    // A folder that was not there, or held nothing yet (as picking the place leaves it), had
    // nothing in the search index.
    folder_was_new_ = holds_nothing(folder_);
    if (auto locked = lock_folder(); !locked) return fail(locked.error());
    if (auto made = make_backup_folder(); !made) return fail(made.error());
    if (auto writable = test_write(); !writable) return fail(writable.error());

    std::vector<Source> sources = backup_sources(settings);
    scan_ = scan_changes(folder_, sources, settings.cloud_fetch, *state_.progress);
    state_.job->with([&](Job& j) {
      j.est_bytes = scan_.needed_bytes;
      j.est_files = scan_.new_files + scan_.changed_files;
    });
    // A pause while space is checked holds the run before it changes anything.
    wait_while_paused(*state_.progress);
    if (auto asked = stop_asked(*state_.progress)) return fail(std::move(*asked));

    if (auto room = make_room(space); !room) return fail(room.error());

    set_phase("Backing up");
    begin_changing();
    std::string set_name = snapshot_name(unix_now());
    int64_t started_ms = platform::clock().monotonic_ms();
    notes_.add_all(std::move(scan_.problems));
    // Copies go into such a folder under its own name, which the changes noted would not tell.
    if (scan_.folders_named_otherwise) changes_->lose_track();
    if (auto made = make_backup_folder(); !made) return fail(made.error());
    // A run asked to stop (its lock lost, or its drive given up on while it was stuck) goes no
    // further than the step it is in, and writes no record of its own.
    if (auto asked = stop_asked(*state_.progress)) return fail(std::move(*asked));
    keep_bits();
    if (auto moved = move_missing(set_name); !moved) return fail(moved.error());
    if (auto copied = copy_files(set_name); !copied) return fail(copied.error());
    if (auto asked = stop_asked(*state_.progress)) return fail(std::move(*asked));
    if (auto made = make_empty_folders(); !made) return fail(made.error());
    keep_folder_times();
    state_.progress->with([&](Progress& p) {
      const std::vector<std::string>& kept = notes_.kept();
      p.errors.assign(kept.begin(), kept.begin() + std::min(kept.size(), kProgressNotesLimit));
    });

    if (removed_ != 0) {
      std::string sets = removed_ == 1 ? "set of older copies"
                                       : std::to_string(removed_) + " sets of older copies";
      notes_.add(dest_.label + " was getting full, so the oldest " + sets + " in \"" +
                 std::string(kOlderCopies) +
                 "\" were removed to make room. Your current files are all there.");
    }
    if (auto asked = stop_asked(*state_.progress)) return fail(std::move(*asked));
    write_recent(folder_, copied_);
    std::vector<PhoneRun> phone_runs;
    if (phones_) phone_runs = phones_(folder_, state_);
    // What a phone copy did under "Phones" only a walk tells.
    if (std::any_of(phone_runs.begin(), phone_runs.end(), [](const PhoneRun& phone) {
          return phone.files != 0 || !phone.problem.empty() || !phone.errors.empty();
        })) {
      changes_->lose_track();
    }
    if (dest_.kind == PlaceKind::kCloud) unpin_backup(folder_);
    // A run that lost its lock meanwhile is no longer the one whose backup this is.
    if (auto asked = stop_asked(*state_.progress)) return fail(std::move(*asked));
    // "Finished" only once the drive holds the run's changes: a stick pulled when it shows
    // must hold the backup it says.
    if (auto flushed = flush_place(); !flushed) return fail(flushed.error());
    sources_ = std::move(sources);
    set_path_ = join_path(join_path(folder_, kOlderCopies), set_name);
    scan_.missing = std::vector<std::string>();
    scan_.folders_to_make = std::vector<std::string>();
    drop_caches();
    bool ejected = false;
    fence_.reset();  // its handle would keep the drive busy
    lock_.reset();   // removed while the drive is there
    if (settings.eject_after && ejectable(dest_)) {
      set_phase("Ejecting the drive");
      // A refused eject is logged where it is refused; the run only records the drive stayed.
      ejected = eject_drive(dest_.root).value_or(false);
    }

    // What the user waited for: the copying and everything after it until the job ends.
    double seconds = static_cast<double>(platform::clock().monotonic_ms() - started_ms) / 1000.0;
    Run run;
    run.when = unix_now();
    run.ok = true;
    run.message = notes_.count() == 0 ? "Finished"
                  : notes_.count() == 1
                      ? "Finished, with 1 note"
                      : "Finished, with " + std::to_string(notes_.count()) + " notes";
    run.dest = dest_.root;
    run.files_new = files_new_;
    run.files_changed = files_changed_;
    run.total_files = scan_.total_files;
    run.total_bytes = scan_.total_bytes;
    run.bytes_added = bytes_added_;
    run.seconds = seconds;
    run.problems = notes_.kept();
    run.more_problems = notes_.more();
    run.ejected = ejected;
    run.phones = std::move(phone_runs);
    run.place = folder_;
    run.missed_files = scan_.missed_files + files_missed_;
    run.missed_folders = scan_.missed_folders;
    return run;
  }

  // Hands what the finished run did on to bring the search index up to date once its job has
  // ended; what recording the run then does to the index. Call once, after run() succeeded.
  IndexAfterRun hand_on_index() {
    RunForIndex handed{.folder = folder_,
                       .sources = std::move(sources_),
                       .copies = std::move(scan_.to_copy),
                       .changes = std::move(changes_),
                       .run_set = set_path_,
                       .folder_was_new = folder_was_new_,
                       .changes_from_ms = changes_from_ms_};
    return hand_on_index_after_run(std::move(handed)) ? IndexAfterRun::kKeptCurrent
                                                      : IndexAfterRun::kDropped;
  }

  // Ends the job with the text that stopped the run, and records the failed run with the
  // place it went to. A run that stopped after it began to change the backup folder leaves
  // the caches out of date, as a finished one does.
  void end_failed(const std::string& text) {
    fence_.reset();  // the drive is let go before the job ends
    lock_.reset();
    if (changing_) drop_caches();
    end_job_failed(*state_.job, text, [this](const std::string& error) {
      Run failed = failed_run(RunKind::kBackup, error);
      failed.place = folder_;
      append_history(failed);
    });
  }

 private:
  static void drop_caches() {
    forget_used_size();
    clear_report_cache();
  }

  void set_phase(std::string phase) {
    state_.job->with([&](Job& j) { j.phase = std::move(phase); });
  }

  // From here on the run changes the backup folder: an index built after this may hold part of
  // what it did.
  void begin_changing() {
    if (!changing_) changes_from_ms_ = platform::clock().monotonic_ms();
    changing_ = true;
  }

  // Another program's run in the backup folder stops this one before anything there is looked
  // at, moved or made; only the folder itself is made first, to hold the lock.
  Result<void> lock_folder() {
    if (auto made = platform::files().create_dirs(folder_); !made) {
      return fail(folder_failure(made.error()));
    }
    auto locked = lock_backup_folder(folder_, state_.progress, options_.lock_refresh);
    if (locked) {
      lock_ = std::move(*locked);
      return {};
    }
    if (auto held = held_text(locked.error())) return fail(std::move(*held));
    return fail(write_failure(locked.error().error));
  }

  // Makes the backup folder and fences it in: whatever path the run builds below it, nothing
  // lands outside. Made anew (after room was made), it is fenced anew.
  Result<void> make_backup_folder() {
    fence_.reset();
    if (auto made = platform::files().create_dirs(folder_); !made) {
      return fail(folder_failure(made.error()));
    }
    auto fenced = platform::files().fence(folder_);
    if (!fenced) return fail(backup_folder_error(folder_, fenced.error()));
    fence_ = std::move(*fenced);
    // Made by the first run already, so a drive holding only this folder shows it as a backup
    // wherever one is told by its older copies. Moves into it note their own failures.
    (void)platform::files().create_dirs(join_path(folder_, kOlderCopies));
    return {};
  }

  // A place that takes no file at all (read-only, refusing every write) fails the run before
  // anything is looked at; one file the place refuses later is only that file's note.
  Result<void> test_write() {
    auto tested = write_test(folder_);
    if (tested) return {};
    return fail(write_failure(tested.error()));
  }

  // Why the backup folder could not be made: its drive gone, or the system's reason.
  std::string folder_failure(const OsError& error) {
    if (place_gone()) return std::string(kDriveGoneText);
    return backup_folder_error(folder_, error);
  }

  // What a file of the run's own that the place refused means for the run.
  std::string write_failure(const OsError& error) {
    FileOutcome fate = place_outcome(FailedStep::kWrite, folder_, error);
    if (fate.told == Told::kStop) return std::move(fate.text);
    return "Can't save files in " + platform::path_as_shown(folder_) + ": " + error.message();
  }

  // Writes everything the run put on the place out to its disk.
  Result<void> flush_place() {
    auto flushed = platform::files().flush_volume(folder_);
    if (flushed) return {};
    return fail(place_outcome(FailedStep::kFlush, folder_, flushed.error()).text);
  }

  // Removes the oldest sets of older copies until the place has room, but only when removing
  // them all could make that room: history is never given up for a run that fails anyway. A
  // free space that cannot be read stops the removing: it is never taken for a full drive.
  Result<void> make_room(const DestSpace& space) {
    uint64_t free = space.free;
    uint64_t need = scan_.needed_bytes + room_margin(space.total);
    if (free < need) {
      set_phase("Making room");
      std::vector<OlderCopySet> sets = list_older_copies(folder_);
      if (sets_could_make_room(sets, free, need)) {
        begin_changing();
        if (auto removed = remove_sets_until_room(sets, need); !removed) return removed;
      }
      auto room = disk_space(dest_.root);
      if (room) free = room->free;
    }
    if (free < need) {
      return fail(dest_.label + " does not have room for this backup. It needs about " +
                  size_text(need) + " more and the drive has " + size_text(free) +
                  " free. Use a bigger drive, or email Holvanta at " + std::string(kSupportEmail) +
                  " for help.");
    }
    return {};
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

  // A set that cannot be removed is left, unless the place itself is gone: that stops the run.
  Result<void> remove_sets_until_room(const std::vector<OlderCopySet>& sets, uint64_t need) {
    for (const OlderCopySet& set : sets) {
      auto room = disk_space(dest_.root);
      if (!room || room->free >= need) break;
      if (platform::files().remove_tree(set.path)) {
        ++removed_;
        changes_->set_removed(set.path);
      } else if (place_gone()) {
        return fail(std::string(kDriveGoneText));
      } else {
        changes_->lose_track();  // the set may be gone in part
      }
    }
    return {};
  }

  bool place_gone() const { return !platform::files().volume_reachable(folder_); }

  // What a failed step on the place means for the run.
  FileOutcome place_outcome(FailedStep step, const std::string& target, const OsError& error) {
    FileFailure failure{CopyJob::kBackup, step, "", target, error.code, error.message()};
    return refusals_.weigh(failure, file_outcome(failure, [this] { return place_gone(); }));
  }

  // Keeps a note, or fails with the text that stops the run.
  Result<void> note_or_stop(FileOutcome fate) {
    if (fate.told == Told::kStop) return fail(std::move(fate.text));
    if (fate.told == Told::kNote) notes_.add(std::move(fate.text));
    return {};
  }

  // Old copies of files no longer on the PC go to the older-copies set; one that cannot be
  // moved is a note, or stops the run as file_outcome decides.
  Result<void> move_missing(const std::string& set_name) {
    auto& m = platform::files();
    for (const std::string& rel : scan_.missing) {
      auto moved = move_to_older_copies(folder_, rel, set_name);
      std::string copy = join_path(folder_, rel);
      if (!moved) {
        auto noted = note_or_stop(place_outcome(FailedStep::kOldCopy, copy, moved.error()));
        if (!noted) return noted;
        continue;
      }
      changes_->moved(rel, std::move(*moved));
      refusals_.took();
      // Folders the move left empty go too, up to (not including) the backup folder.
      for (std::string dir = path_parent(copy);
           !dir.empty() && path_is_within(dir, folder_) && !same_path(dir, folder_);
           dir = path_parent(dir)) {
        if (!m.remove_dir(dir)) break;
      }
    }
    return {};
  }

  // The copies of the PC's folders take their bits before anything goes into them; those the
  // run makes are made with theirs. The copies of files that stay take theirs around them, so
  // no copy is ever more open than its file.
  void keep_bits() {
    take_away_file_bits(scan_.files_kept);
    kept_ = KeptFolders(folder_);
    for (KeptFolder& f : scan_.folders_kept) kept_.add(std::move(f));
    scan_.folders_kept = std::vector<KeptFolder>();
    kept_.set_bits();
    add_file_bits(scan_.files_kept);
    scan_.files_kept = std::vector<KeptFile>();
  }

  // Once nothing more goes into them, the copies of the PC's folders take their times.
  void keep_folder_times() {
    kept_.set_times();
    kept_ = KeptFolders();
  }

  // The PC's empty folders, which no file copy makes; one that cannot be made is a note, or
  // stops the run as file_outcome decides.
  Result<void> make_empty_folders() {
    for (const std::string& rel : scan_.folders_to_make) {
      std::string folder = join_path(folder_, rel);
      auto made = platform::files().create_dirs(folder, kept_.modes());
      if (made) {
        refusals_.took();
        continue;
      }
      // A folder's note names the folder that holds the target: here, the folder itself.
      auto noted =
          note_or_stop(place_outcome(FailedStep::kFolder, join_path(folder, "."), made.error()));
      if (!noted) return noted;
    }
    return {};
  }

  Result<void> copy_files(const std::string& set_name) {
    state_.progress->with([&](Progress& p) {
      p.title = scan_.fetch_files != 0 ? "Copying files (and downloading the ones kept only online)"
                                       : "Copying files";
      p.total = scan_.needed_bytes;
      p.done = 0;
      p.bytes = true;
      p.moved_at = unix_now_ms();
    });
    size_t workers = options_.copy_workers ? options_.copy_workers : default_copy_workers();
    CopyStepResult copied = copy_into_backup(folder_, scan_.to_copy, set_name, *state_.progress,
                                             workers, make_thread, kept_.modes(), changes_.get());
    if (copied.stop) return fail(std::move(copied.stop->text));
    notes_.add_all(std::move(copied.notes));
    copied_ = std::move(copied.copied);
    files_new_ = copied.files_new;
    files_changed_ = copied.files_changed;
    bytes_added_ = copied.bytes_added;
    files_missed_ = copied.files_missed;
    // Files deleted since the scan are no longer the PC's; new files whose copy failed are
    // not in the backup.
    scan_.total_files -= copied.files_gone + copied.files_without_copy;
    scan_.total_bytes -= copied.bytes_gone + copied.bytes_without_copy;
    return {};
  }

  AppState state_;
  const PhoneStep& phones_;
  const BackupOptions& options_;
  Dest dest_;
  std::string folder_;
  std::unique_ptr<platform::Fence> fence_;
  std::unique_ptr<BackupFolderLock> lock_;  // held for the whole run
  ScanResult scan_;
  KeptFolders kept_;  // the copies of the PC's folders the run makes or changes
  RunNotes notes_;
  PlaceRefusals refusals_;  // of moving old copies aside and making empty folders
  std::vector<std::string> copied_;
  bool changing_ = false;  // the run has begun to remove, move or copy in the backup folder
  bool folder_was_new_ = false;
  std::vector<Source> sources_;
  std::string set_path_;  // the run's set of older copies
  std::unique_ptr<RunChanges> changes_ = std::make_unique<RunChanges>();  // what the run did
  int64_t changes_from_ms_ = 0;  // when the run began to change the backup folder (monotonic)
  uint64_t removed_ = 0;
  uint64_t files_new_ = 0;
  uint64_t files_changed_ = 0;
  uint64_t bytes_added_ = 0;
  uint64_t files_missed_ = 0;
};

}  // namespace

std::string backup_folder_error(std::string_view folder, const OsError& error) {
  return "Could not make the backup folder " + platform::path_as_shown(folder) + ": " +
         error.message();
}

void unpin_backup(std::string_view backup_folder) {
  auto& m = platform::files();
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

void run_backup(const AppState& state, const PhoneStep& phones, const BackupOptions& options) {
  RunWatchSetup watch;
  watch.limit_ms = options.no_answer_ms;
  Settings settings = load_settings();
  std::string folder = settings.dest ? backup_folder_path(*settings.dest) : "";
  // Without a place the run stops at once: there is no drive to watch.
  if (!folder.empty()) watch.volumes.push_back(volume_at(folder, std::string(kDriveNoAnswerText)));
  for (const std::string& source : read_folders(settings)) {
    watch.volumes.push_back(volume_at(source, backup_folder_no_answer_text(source)));
  }
  watch.on_failure = [folder](const std::string& error) {
    Run failed = failed_run(RunKind::kBackup, error);
    failed.place = folder;
    append_history(failed);
  };
  // The run may outlive this call, stuck on its place: it holds its own copies.
  watch_run(state, watch, [phones, options](const AppState& own, RunEnd& end) {
    BackupRun backup(own, phones, options);
    Result<Run> run = backup.run();
    if (!end.claim()) return;
    if (!run) return backup.end_failed(run.error());
    // The index is brought up to date after the job has ended, never holding it.
    append_history(*run, backup.hand_on_index());
    end_job_ok(*own.job, run_to_value(*run));
  });
}

}  // namespace hv
