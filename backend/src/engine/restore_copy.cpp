#include "engine/restore_copy.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "engine/copy_workers.h"
#include "engine/file_copy.h"
#include "engine/file_outcome.h"
#include "engine/open_folders.h"
#include "jobs/job_control.h"
#include "platform/files.h"
#include "util/unicode.h"
#include "util/win_path.h"

namespace hv {
namespace {

constexpr size_t kNone = std::numeric_limits<size_t>::max();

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

class RestoreCopy {
 public:
  RestoreCopy(const std::vector<FileToRestore>& files, const std::string& dest,
              const std::string& backup, Locked<Progress>& progress,
              const platform::FolderModes& folder_modes)
      : files_(files),
        backup_(backup),
        progress_(progress),
        by_case_(platform::files().names_differ_by_case(dest)),
        targets_(by_case_, true, folder_modes),
        sources_(true, false),
        fates_(files.size(), Fate::kPending) {
    if (!by_case_) find_case_twins();
  }

  RestoreStepResult run(size_t workers, const ThreadMaker& start) {
    run_copy_workers(workers, files_.size(), start, [this] { work(); });
    return result();
  }

 private:
  enum class Fate : uint8_t { kPending, kRestored, kNotRestored };

  // How one file ended: restored, its outcome, or cut short by an earlier file's stop.
  struct Ended {
    size_t index;
    std::optional<FileOutcome> fate;  // none when restored
    uint64_t bytes = 0;
    bool cut = false;
  };

  // Names the folder cannot hold side by side, each to the one before it in the list: what
  // becomes of a file follows from whether an earlier twin took the name, as one after another.
  void find_case_twins() {
    twin_before_.assign(files_.size(), kNone);
    std::unordered_map<std::string, size_t> last;
    for (size_t i = 0; i < files_.size(); ++i) {
      const std::string& target = files_[i].target;
      std::string key = to_lower(path_parent(target)) + "\\" + fold_case(path_file_name(target));
      auto [it, added] = last.try_emplace(std::move(key), i);
      if (!added) twin_before_[i] = std::exchange(it->second, i);
    }
  }

  void work() {
    std::atomic<bool> cut{false};
    std::optional<Ended> ended;
    for (;;) {
      size_t index = end_and_begin(std::move(ended), cut);
      if (index == kNone) return;
      ended = restore_one(index, cut);
    }
  }

  // Settles the file a worker ended, then hands it the next one (kNone when there is none).
  // While paused, a file is begun only when none is being copied, as one after another.
  size_t end_and_begin(std::optional<Ended> ended, std::atomic<bool>& cut) {
    // Looked at before the lock too, so a run that is not paused never holds both.
    bool was_paused = paused();
    std::unique_lock lock(mu_);
    if (ended) {
      in_flight_.erase(ended->index);
      settle(std::move(*ended));
      changed_.notify_all();
    }
    auto last = [this] { return std::min(files_.size(), stop_index_); };
    if (was_paused) {
      changed_.wait(lock, [&] { return next_ >= last() || in_flight_.empty() || !paused(); });
    }
    if (next_ < last()) {
      if (auto asked = stop_asked(progress_)) stop(next_, std::move(*asked));
    }
    if (next_ >= last()) return kNone;
    size_t index = next_++;
    cut = false;
    in_flight_.emplace(index, &cut);
    return index;
  }

  // With mu_ held or not: the Progress lock is taken inside mu_, never the other way round.
  bool paused() {
    return progress_.with([](Progress& p) { return p.paused && !p.stop; });
  }

  // Opens the backup's folder of file `i` ahead of its copy where it is the first of its
  // folder (see kOpenFoldersAhead). One that will not open is tried again when its file is
  // copied, which tells why.
  void open_ahead(size_t i) {
    if (i >= files_.size()) return;
    auto folder_of = [](std::string_view path) { return path.substr(0, path.rfind('\\')); };
    const FileToRestore& f = files_[i];
    if (i > 0 && folder_of(f.source) == folder_of(files_[i - 1].source)) return;
    (void)sources_.get(path_parent(f.source));
  }

  Ended restore_one(size_t index, std::atomic<bool>& cut) {
    open_ahead(index + kOpenFoldersAhead);
    const FileToRestore& f = files_[index];
    auto dir = targets_.get(path_parent(f.target));
    if (!dir) return {index, decide(f, FailedStep::kFolder, dir.error())};
    if (auto twin = twin_restored_before(index)) {
      return {index, refused(f, taken_note(f.target, *twin))};
    }
    auto from = open_in_folder(sources_, f.source);
    if (!from) return failed(index, FailedStep::kOpen, from.error());
    auto to = new_copy_file(**dir, **from, path_file_name(f.target),
                            path_file_name(partial_path(f.target)),
                            platform::Folder::PartialThere::kKeep);
    if (!to) return failed(index, FailedStep::kWrite, to.error());
    CopyOutcome outcome;
    outcome.target_made = true;
    auto copied = copy_open_file(**from, **to, progress_, outcome, &cut);
    if (!copied) {
      to->reset();  // what was written goes
      if (outcome.stopped) {
        // A stop asked of the job stops the restore even when no file is left to begin.
        if (auto asked = stop_asked(progress_)) return {index, FileOutcome{Told::kStop, *asked}};
        return {index, std::nullopt, 0, true};
      }
      return failed(index, failed_step(outcome), copied.error());
    }
    if (auto named = (*to)->give_name(false); !named) {
      to->reset();
      return failed(index, FailedStep::kName, named.error());
    }
    return {index, std::nullopt, *copied};
  }

  // The name of the case twin before the file that was restored (at most one is), once every
  // twin before it has ended.
  std::optional<std::string> twin_restored_before(size_t index) {
    if (twin_before_.empty() || twin_before_[index] == kNone) return std::nullopt;
    std::unique_lock lock(mu_);
    std::optional<std::string> restored;
    for (size_t j = twin_before_[index]; j != kNone; j = twin_before_[j]) {
      changed_.wait(lock, [&] { return fates_[j] != Fate::kPending; });
      if (fates_[j] == Fate::kRestored) restored = path_file_name(files_[j].target);
    }
    return restored;
  }

  // A failed file whose name, or its partial file's, is taken is noted for that, whatever else
  // failed: as when the names were looked at before the copy began.
  Ended failed(size_t index, FailedStep step, const OsError& error) {
    const FileToRestore& f = files_[index];
    for (const std::string& path : {f.target, partial_path(f.target)}) {
      if (auto standing = standing_at(path)) {
        return {index, refused(f, taken_note(path, *standing))};
      }
    }
    return {index, decide(f, step, error)};
  }

  // The name of what stands at `path`: under that very name, or under one differing only in
  // letter case where the folder does not tell them apart.
  std::optional<std::string> standing_at(const std::string& path) {
    auto there = platform::files().metadata(path, false);
    if (there && (there->name == path_file_name(path) || !by_case_)) return there->name;
    return std::nullopt;
  }

  FileOutcome refused(const FileToRestore& f, std::string note) {
    return file_outcome(
        {CopyJob::kRestore, FailedStep::kRefused, f.source, f.target, 0, std::move(note)}, {});
  }

  FileOutcome decide(const FileToRestore& f, FailedStep step, const OsError& error) {
    FileFailure failure{CopyJob::kRestore, step, f.source, f.target, error.code, error.message()};
    return refusals_.weigh(failure, file_outcome(failure, [this] {
                             return !platform::files().volume_reachable(backup_);
                           }));
  }

  // Under mu_.
  void settle(Ended ended) {
    bool restored = !ended.cut && !ended.fate;
    fates_[ended.index] = restored ? Fate::kRestored : Fate::kNotRestored;
    if (ended.cut) return;
    if (restored) {
      refusals_.took();
      ++restored_files_;
      restored_bytes_ += ended.bytes;
      return;
    }
    switch (ended.fate->told) {
      case Told::kNothing:
        break;
      case Told::kNote:
        notes_.emplace(ended.index, std::move(ended.fate->text));
        if (notes_.size() > kRestoreNotesLimit) notes_.erase(std::prev(notes_.end()));
        break;
      case Told::kStop:
        stop(ended.index, std::move(ended.fate->text));
        break;
    }
  }

  // Under mu_. The files after the stopping one that are being copied are cut short.
  void stop(size_t index, std::string text) {
    if (index >= stop_index_) return;
    stop_index_ = index;
    stop_text_ = std::move(text);
    for (auto& [i, cut] : in_flight_) {
      if (i > index) *cut = true;
    }
  }

  RestoreStepResult result() {
    RestoreStepResult r;
    for (auto& [index, text] : notes_) {
      if (index < stop_index_) r.notes.push_back(std::move(text));
    }
    r.files = restored_files_;
    r.bytes = restored_bytes_;
    if (stop_index_ != kNone) r.stop = std::move(stop_text_);
    return r;
  }

  const std::vector<FileToRestore>& files_;
  const std::string& backup_;
  Locked<Progress>& progress_;
  const bool by_case_;  // the new folder's volume tells names apart by letter case
  OpenFolders targets_;
  OpenFolders sources_;
  std::vector<size_t> twin_before_;  // empty where names differ by case
  PlaceRefusals refusals_;

  std::mutex mu_;                    // guards what follows
  std::condition_variable changed_;  // a file ended or the run stopped
  size_t next_ = 0;
  std::map<size_t, std::atomic<bool>*> in_flight_;  // each file begun, with its flag to cut it
  std::vector<Fate> fates_;
  std::map<size_t, std::string> notes_;  // of the earliest files, by their place in the list
  uint64_t restored_files_ = 0;
  uint64_t restored_bytes_ = 0;
  size_t stop_index_ = kNone;
  std::string stop_text_;
};

}  // namespace

RestoreStepResult restore_files(const std::vector<FileToRestore>& files, const std::string& dest,
                                const std::string& backup, Locked<Progress>& progress,
                                size_t workers, const ThreadMaker& start,
                                const platform::FolderModes& folder_modes) {
  return RestoreCopy(files, dest, backup, progress, folder_modes).run(workers, start);
}

}  // namespace hv
