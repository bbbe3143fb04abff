#include "engine/backup_copy.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <unordered_map>

#include "engine/batch_pace.h"
#include "engine/copy_workers.h"
#include "engine/file_copy.h"
#include "engine/file_outcome.h"
#include "engine/older_copies.h"
#include "engine/open_folders.h"
#include "engine/serial_thread.h"
#include "jobs/job_control.h"
#include "places/skip_rules.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/volumes.h"
#include "util/win_path.h"

namespace hv {
namespace {

using platform::Folder;

constexpr size_t kRecentLimit = 500;
// On a volume shared with the system each copy is flushed alone, on threads of their own
// while the workers copy on. A disk merges flushes that come together: 4,096 small files took
// 0.45 s flushed from 8 threads and 0.14 s from 64. Beyond kBatchesWaiting batches waiting
// for their flushes the workers wait, so a disk slower to flush than to write keeps no more
// copies waiting than that.
constexpr size_t kFlushThreads = 64;
constexpr size_t kBatchesWaiting = 4;
// Where a copy is durable once its own write-out has reached the disk (write_out_suffices),
// this many copies are on their way to the disk, each with its write-out started and its handle
// open; the worker that adds one more awaits the oldest, which has then had the time of as many
// copies to get there, and names it.
constexpr size_t kCopiesOnTheirWay = 128;
constexpr uint32_t kKeptWhenUnpinning = 0x2127;
// A folder's listing costs about as much as 15 renames in it on exFAT through FUSE; one for
// every 256 keeps the time a name goes unseen to a few hundred renames.
constexpr size_t kRenamesPerListing = 256;

class BackupCopy {
 public:
  BackupCopy(const std::string& folder, const CopyList& files, const std::string& set_name,
             Locked<Progress>& progress, const platform::FolderModes& folder_modes,
             RunChanges* changes)
      : folder_(folder),
        files_(files),
        set_name_(set_name),
        progress_(progress),
        changes_(changes),
        shared_(platform::files().volume_shared(folder)),
        write_out_suffices_(shared_ && platform::files().write_out_suffices(folder)),
        targets_(platform::files().names_differ_by_case(folder), true, folder_modes),
        sources_(true, false) {}

  CopyStepResult run(size_t workers, const ThreadMaker& start) {
    start_ = start;
    // Only batches on a shared volume whose copies need flushes of their own are named apart.
    std::optional<SerialThread> namer;
    if (shared_ && !write_out_suffices_) namer_ = &namer.emplace(kBatchesWaiting, start);
    std::exception_ptr failed;
    try {
      run_copy_workers(workers, files_.size(), start, [this] {
        while (!stopping_.load()) {
          size_t index = next_.fetch_add(1);
          if (index >= files_.size()) break;
          copy_one(index);
        }
      });
    } catch (...) {
      failed = std::current_exception();
    }
    Batch rest;
    {
      std::lock_guard lock(batch_mu_);
      rest = take_batch();
    }
    hand_over(std::move(rest));
    if (namer) namer->finish();
    for (; !on_their_way_.empty(); on_their_way_.pop_front()) {
      name_once_durable(std::move(on_their_way_.front()));
    }
    if (failed) std::rethrow_exception(failed);
    // Held folders look at the drive once per file, not at every call: a drive pulled after
    // the last look must still stop the run.
    if (!stopping_.load() && !files_.empty() && place_gone()) {
      stop(files_.size(), std::string(kDriveGoneText));
    }
    if (changes_ && named_any_.load() && !times_.seconds_kept()) changes_->lose_track();
    return result();
  }

 private:
  struct Note {
    size_t index;
    std::string text;
  };

  // Opens the PC's folder of file `i`, and makes the backup's, ahead of its copy where it is the
  // first of its folder (see kOpenFoldersAhead). One that will not open is tried again when its
  // file is copied, which tells why.
  void open_ahead(size_t i) {
    if (i >= files_.size() || !files_.starts_folder(i)) return;
    (void)sources_.get(path_parent(files_[i].src));
    (void)targets_.get(path_parent(target_of(files_[i])));
  }

  // Where the backup's copy of `file` goes.
  std::string target_of(const FileToCopy& file) const { return join_path(folder_, file.rel); }

  void copy_one(size_t index) {
    open_ahead(index + kOpenFoldersAhead);
    const FileToCopy file = files_[index];
    std::string target = target_of(file);
    auto dir = targets_.get(path_parent(target));
    if (!dir) return settle(index, decide(file, target, FailedStep::kFolder, dir.error()));
    std::string partial = path_file_name(partial_path(target));
    InFlight in_flight(*this, index);
    wait_while_paused(progress_, &stopping_);
    if (stopping_.load()) return;
    if (auto asked = stop_asked(progress_)) return stop(index, std::move(*asked));

    CopyOutcome outcome;
    std::unique_ptr<platform::NewFile> made;
    auto copied = copy_from_pc(index, **dir, path_file_name(target), partial, outcome, made);
    // Flushed alone, its bytes start for the disk now, so its flush finds them written or on
    // their way. Waiting in a batch for its name, it holds no handle: thousands may wait at once.
    if (copied) {
      if (shared_) made->start_write_out();
      // Among the copies on their way to the disk, it keeps its handle.
      auto aside = write_out_suffices_ ? platform::OsResult<void>{} : made->set_aside();
      if (!aside) {
        outcome.failed_end = CopyEnd::kTarget;
        copied = fail(aside.error());
      }
    }
    if (!copied) {
      // Cut short by a stop: another file's, which is the run's end, or one asked of the job,
      // after which what was written stays as it is.
      if (outcome.stopped) {
        if (made && asked_to_stop(index)) made->let_go();
        return count_failed(file, outcome);
      }
      made.reset();  // what was written goes
      FileOutcome fate = decide(file, target, failed_step(outcome), copied.error());
      if (fate.on_pc) count_failed(file, outcome);
      return settle(index, std::move(fate));
    }
    Written written{index, *dir, std::move(made), *copied, outcome.source_moved, outcome.time_set};
    if (write_out_suffices_) return send_on_its_way(std::move(written));
    hold(std::move(written));
  }

  // A whole copy waiting for its name.
  struct Written {
    size_t index;
    std::shared_ptr<Folder> folder;  // held until `made`, which was made in it, has gone
    std::unique_ptr<platform::NewFile> made;
    uint64_t bytes;
    bool source_moved;  // the PC's file changed while it was read
    uint64_t time_set;  // the time the copy was given (CopyOutcome::time_set)
  };

  // Copies take their names a batch at a time, once the drive holds every byte of the batch:
  // no name stands over bytes the drive does not have yet, whenever it is pulled, its driver
  // ends or the power goes. One flush of the volume a batch keeps that cheap for many small
  // files. The flush comes once the batch reaches the limit of the drive's pace (FlushPace), so
  // it takes a few seconds at most even on a slow drive, and the page moves between flushes.
  // It runs on the worker that found it due (flush_when_due), since a flush of the volume on a
  // thread of its own waits for the files the workers are still writing, and was slower. On the
  // system's volume, which other programs write to, each copy is flushed alone, and the batch
  // is flushed and named on a thread of its own while the workers copy on; where a copy's own
  // write-out suffices there, no batch is kept at all (send_on_its_way).
  void hold(Written written) {
    {
      std::lock_guard lock(batch_mu_);
      batch_bytes_ += written.bytes;
      batch_.push_back(std::move(written));
    }
    if (!shared_) return flush_when_due();
    Batch due;
    {
      std::lock_guard lock(batch_mu_);
      // Once stopping, the batch is named, if the drive lets it, when the workers end. Each copy
      // is flushed alone here, so a flush writes out the batch's own bytes.
      if (stopping_.load()) return;
      if (!pace_.limit().reached(batch_.size(), batch_bytes_, batch_bytes_)) return;
      due = take_batch();
    }
    hand_over(std::move(due));
  }

  struct Batch {
    std::vector<Written> copies;
    uint64_t bytes = 0;
    uint64_t given = 0;  // where the whole drive is flushed: given to it since the last flush
  };

  // Under batch_mu_. Where the whole drive is flushed, what is given to it from now on counts
  // towards the next flush.
  Batch take_batch() {
    return Batch{std::exchange(batch_, {}), std::exchange(batch_bytes_, 0),
                 shared_ ? 0 : std::exchange(written_, 0)};
  }

  // Where the whole drive is flushed, once a copy was made whole, or before file `index` writes
  // `block` more bytes after `done` bytes written since its last call: the worker that finds a
  // flush due flushes and names the batch, and looks again once that is done. What the drive
  // is given counts from the start of one flush to the start of the next, as a flush may or may
  // not write out what is written while it runs: while a flush runs, a worker about to write a
  // block that gives the drive more than its pace allows waits for it to end; the others go on.
  // Blocks count before they are written, so all the workers' together never give the drive
  // more than is due, and for the drive's pace once written.
  void flush_when_due(size_t index = kNone, uint64_t done = 0, uint64_t block = 0) {
    std::unique_lock lock(batch_mu_);
    written_ += done;
    being_written_ -= done;
    for (;;) {
      if (stopping_.load()) break;
      uint64_t given = written_ + being_written_ + block;
      BatchLimit limit = pace_.limit();
      if (!limit.reached(batch_.size(), batch_bytes_, given)) break;
      if (flushing_) {
        if (block == 0 || !limit.paced(batch_.size(), given)) break;
        flush_ended_.wait(lock, [this] { return !flushing_; });
        continue;
      }
      // With no copy waiting, a flush comes before a block, and for more than the block alone.
      if (batch_.empty() && (block == 0 || given == block)) break;
      Batch due = take_batch();
      flushing_ = true;
      lock.unlock();
      bool flushed;
      {
        struct Ended {
          BackupCopy& copy;
          std::unique_lock<std::mutex>& lock;
          ~Ended() {
            lock.lock();
            copy.flushing_ = false;
            copy.flush_ended_.notify_all();
          }
        } ended{*this, lock};
        flushed = flush_for(due, index);
      }
      // Named, and let go, while the next flush may run: a batch's renames take about as long
      // as its flush.
      lock.unlock();
      if (flushed) name_copies(due.copies);
      due.copies.clear();
      lock.lock();
    }
    being_written_ += block;
  }

  // Where the copy's own write-out suffices, it joins the copies on their way to the disk, and
  // the oldest of them, its write-out now most likely done, takes its name.
  void send_on_its_way(Written written) {
    std::optional<Written> oldest;
    {
      std::lock_guard lock(on_their_way_mu_);
      on_their_way_.push_back(std::move(written));
      if (on_their_way_.size() <= kCopiesOnTheirWay) return;
      oldest = std::move(on_their_way_.front());
      on_their_way_.pop_front();
    }
    name_once_durable(std::move(*oldest));
  }

  void name_once_durable(Written written) {
    auto flushed = written.made->flush_file();
    if (asked_to_stop(written.index)) return written.made->let_go();
    if (!flushed) return flush_failed({written.index, flushed.error()});
    name_one(written);
  }

  void hand_over(Batch batch) {
    if (batch.copies.empty()) return;
    if (!shared_) return name_batch(std::move(batch));
    auto held = std::make_shared<Batch>(std::move(batch));
    namer_->hand([this, held] { name_batch(std::move(*held)); });
  }

  // Every copy of `batch` written out to the disk; the failure of the earliest in the copy
  // list that met one, with its index (`first` where the batch has no copies). The time a
  // flush that succeeds takes tells the drive's pace.
  struct FlushFailure {
    size_t index;
    OsError error;
  };
  std::optional<FlushFailure> flush_batch(Batch& batch, size_t first) {
    int64_t started = platform::clock().monotonic_ms();
    if (auto failed = flush_copies(batch.copies, first)) return failed;
    int64_t ended = platform::clock().monotonic_ms();
    if (shared_) {
      pace_.flushed(batch.copies.size(), batch.bytes, ended - started);
    } else {
      pace_.drive_flushed(batch.copies.size(), batch.given, started, ended);
    }
    return std::nullopt;
  }

  std::optional<FlushFailure> flush_copies(std::vector<Written>& copies, size_t first) {
    if (!shared_) {
      auto flushed = copies.empty() ? platform::files().flush_volume(folder_)
                                    : copies.back().made->flush_volume();
      if (flushed) return std::nullopt;
      for (const Written& w : copies) first = std::min(first, w.index);
      return FlushFailure{first, flushed.error()};
    }
    std::vector<platform::NewFile*> files;
    std::vector<size_t> indexes;
    for (Written& w : copies) {
      files.push_back(w.made.get());
      indexes.push_back(w.index);
    }
    return flush_each(files.size(), indexes, [&](size_t i) { return files[i]->flush_file(); });
  }

  // Runs `flush` for 0 .. n-1 on up to kFlushThreads threads; the failure with the lowest
  // index in the copy list (`indexes`).
  std::optional<FlushFailure> flush_each(
      size_t n, const std::vector<size_t>& indexes,
      const std::function<platform::OsResult<void>(size_t)>& flush) {
    std::atomic<size_t> next{0};
    std::mutex mu;
    std::optional<FlushFailure> failure;
    run_copy_workers(kFlushThreads, n, start_, [&] {
      for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
        auto flushed = flush(i);
        if (flushed) continue;
        std::lock_guard lock(mu);
        if (!failure || indexes[i] < failure->index) {
          failure = FlushFailure{indexes[i], flushed.error()};
        }
      }
    });
    return failure;
  }

  // Flushes the drive and names the copies of `batch`; `writing` is the file whose block made
  // the flush due, if one did. Once the run has met its own stop, copies already whole still
  // take their names where the drive flushes them (a full drive may), so they stay as copies
  // made before a stop do; otherwise they go with `batch`, and the stop keeps its own text. A
  // stop asked of the job names none.
  void name_batch(Batch batch, size_t writing = kNone) {
    if (flush_for(batch, writing)) name_copies(batch.copies);
  }

  // The flush of name_batch: whether the copies may take their names. Where they may not, they
  // went (or were let go), and a failed flush was settled.
  bool flush_for(Batch& batch, size_t writing) {
    std::vector<Written>& copies = batch.copies;
    if (copies.empty() && writing == kNone) return true;
    size_t first = copies.empty() ? writing : copies.front().index;
    std::optional<FlushFailure> failed;
    if (!asked_to_stop(first)) failed = flush_batch(batch, first);
    if (asked_to_stop(first)) {
      let_go(copies);
      return false;
    }
    if (failed) flush_failed(*failed);
    return !failed;
  }

  // The time the names took bounds the next batches (FlushPace::named).
  void name_copies(std::vector<Written>& copies) {
    // Names another program made in a folder new to this run are read right before the
    // folder's renames, and again every kRenamesPerListing of them, in place of a look at each
    // name: one it makes between a reading and the rename is not seen where the drive cannot
    // refuse a taken name itself (exFAT through FUSE).
    std::unordered_map<Folder*, size_t> renames_since_listed;
    int64_t started = platform::clock().monotonic_ms();
    for (Written& w : copies) {
      if (asked_to_stop(w.index)) return let_go(copies);
      auto [since, first_there] = renames_since_listed.try_emplace(w.folder.get(), 0);
      if (first_there || ++since->second == kRenamesPerListing) {
        w.folder->read_names();
        since->second = 0;
      }
      name_one(w);
    }
    pace_.named(copies.size(), platform::clock().monotonic_ms() - started);
  }

  // Whether the job was asked to stop (its lock taken over, or the run given up on while it was
  // stuck), which then stops the run. From then on the run names no copy and removes none:
  // another run may be writing in the folder by now.
  bool asked_to_stop(size_t index) {
    auto asked = stop_asked(progress_);
    if (!asked) return false;
    stop(index, std::move(*asked));
    return true;
  }

  // The copies of `batch` not named yet stay under their partial names, as a power cut leaves
  // them, for the next run's scan to remove.
  static void let_go(std::vector<Written>& batch) {
    for (Written& w : batch) w.made->let_go();
  }

  // Gives a copy whose bytes the disk holds its name, and counts it.
  void name_one(Written& w) {
    const FileToCopy file = files_[w.index];
    std::string target = target_of(file);
    if (auto failed = finish_copy(file, *w.made, target)) {
      return settle(w.index, std::move(*failed));
    }
    if (changes_) changes_->copied(w.index, w.bytes, w.time_set);
    named_any_ = true;
    if (file.fetch) mark_unpinned(file.src, true);
    // Told once a run: without the PC's time, the next scan takes every copy for changed.
    if (!times_.kept(target, w.time_set)) {
      note(w.index, platform::path_as_shown(folder_) +
                        ": this drive did not keep the times of the files copied to it, so each "
                        "backup copies them again.");
    }
    if (w.source_moved) {
      note(w.index, platform::path_as_shown(file.src) +
                        ": it changed while it was copied; the next backup copies it again.");
      missed(w.index, /*copy_made=*/true);
    }
    done(w.index, file.changed, w.bytes);
  }

  void flush_failed(const FlushFailure& failed) {
    if (stopping_.load()) return;
    const FileToCopy& file = files_[failed.index];
    settle(failed.index, decide(file, target_of(file), FailedStep::kFlush, failed.error));
  }

  // A file being copied. Progress.current names the file started last while it is in flight,
  // and when it ends, one still in flight (the earliest in the list), so a large file copied
  // alongside many small ones is named again once they are done.
  class InFlight {
   public:
    InFlight(BackupCopy& copy, size_t index) : copy_(copy), index_(index) {
      std::lock_guard lock(copy_.mu_);
      copy_.in_flight_.insert(index_);
      copy_.current_ = index_;
      copy_.show_current();
    }
    ~InFlight() {
      std::lock_guard lock(copy_.mu_);
      copy_.in_flight_.erase(index_);
      if (copy_.current_ != index_ || copy_.in_flight_.empty()) return;
      copy_.current_ = *copy_.in_flight_.begin();
      copy_.show_current();
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

   private:
    BackupCopy& copy_;
    size_t index_;
  };

  // Under mu_; the Progress lock is only ever taken inside it, never the other way round.
  void show_current() {
    std::string name(files_.name_in_backup(current_));
    progress_.with([&](Progress& p) { p.current = std::move(name); });
  }

  // The copy of file `index` is written into a new file of `dir` that takes the target's name
  // only when whole: an unnamed file where the system makes one, else the partial file.
  platform::OsResult<uint64_t> copy_from_pc(size_t index, Folder& dir, const std::string& name,
                                            const std::string& partial, CopyOutcome& outcome,
                                            std::unique_ptr<platform::NewFile>& made) {
    auto from = open_in_folder(sources_, files_[index].src);
    if (!from) return fail(from.error());
    auto to = new_copy_file(dir, **from, name, partial, Folder::PartialThere::kEmpty, &modes_);
    if (!to) {
      outcome.failed_end = CopyEnd::kTarget;
      return fail(to.error());
    }
    outcome.target_made = true;
    made = std::move(*to);
    if (shared_) return copy_open_file(**from, *made, progress_, outcome, &stopping_);
    // Each block counts towards the next flush of the whole drive, which may come before it.
    uint64_t left = files_[index].size;
    uint64_t last = 0;  // the block being written
    auto before_block = [&] {
      uint64_t block = std::min<uint64_t>(left, kCopyBlock);
      left -= block;
      flush_when_due(index, std::exchange(last, block), block);
    };
    auto copied = copy_open_file(**from, *made, progress_, outcome, &stopping_, before_block);
    flush_when_due(index, last);
    return copied;
  }

  // Gives the copy the target's name. Whatever plain file stands at the target is kept as an
  // older copy, even one the scan did not see (a file that appeared since, or a name differing
  // only in case). Nothing, or the outcome of the failure (the copy goes with `made`).
  // The file's last bytes reach the disk when it is named: the drive may be full only now.
  std::optional<FileOutcome> finish_copy(const FileToCopy& file, platform::NewFile& made,
                                         const std::string& target) {
    auto renamed = made.give_name(false);
    if (!renamed && renamed.error().code == win::kAlreadyExists) {
      auto standing = platform::files().metadata(target, true);
      if (standing && !standing->is_dir()) {
        auto moved = move_to_older_copies(folder_, file.rel, set_name_);
        if (!moved) return decide(file, target, FailedStep::kOldCopy, moved.error());
        if (changes_) changes_->moved(file.rel, std::move(*moved));
      }
      renamed = made.give_name(true);
    }
    if (!renamed) return decide(file, target, FailedStep::kName, renamed.error());
    return std::nullopt;
  }

  FileOutcome decide(const FileToCopy& file, const std::string& target, FailedStep step,
                     const OsError& error) {
    FileFailure failure{CopyJob::kBackup, step,      file.src, target, error.code,
                        error.message(),  file.fetch};
    return refusals_.weigh(failure, file_outcome(failure, [this] { return place_gone(); }));
  }

  bool place_gone() { return !platform::files().volume_reachable(folder_); }

  // A failed file counts its scanned size, whatever part of it was counted on the way.
  void count_failed(const FileToCopy& file, const CopyOutcome& outcome) {
    progress_.with([&](Progress& p) { p.done = p.done - outcome.counted + file.size; });
  }

  // A file not copied: what the user is told of it, and where the run's totals count it.
  void settle(size_t index, FileOutcome fate) {
    switch (fate.told) {
      case Told::kNothing:
        break;
      case Told::kNote:
        note(index, std::move(fate.text));
        break;
      case Told::kStop:
        return stop(index, std::move(fate.text));
    }
    if (fate.on_pc) return missed(index, /*copy_made=*/false);
    gone(index);
  }

  void note(size_t index, std::string text) {
    std::lock_guard lock(mu_);
    notes_.push_back({index, std::move(text)});
  }

  // A file on the PC whose version now is not in the backup; without a copy made, a new file
  // is not in it at all.
  void missed(size_t index, bool copy_made) {
    uint64_t size = files_.size_of(index);
    bool changed = files_[index].changed;
    std::lock_guard lock(mu_);
    ++files_missed_;
    if (copy_made || changed) return;
    ++files_without_copy_;
    bytes_without_copy_ += size;
  }

  void stop(size_t index, std::string text) {
    std::lock_guard lock(mu_);
    if (index < stop_index_) {
      stop_index_ = index;
      stop_text_ = std::move(text);
    }
    stopping_ = true;
  }

  void gone(size_t index) {
    uint64_t size = files_.size_of(index);
    progress_.with([&](Progress& p) { p.total -= std::min(p.total, size); });
    std::lock_guard lock(mu_);
    ++files_gone_;
    bytes_gone_ += size;
  }

  void done(size_t index, bool changed, uint64_t bytes) {
    refusals_.took();
    std::lock_guard lock(mu_);
    ++(changed ? files_changed_ : files_new_);
    bytes_added_ += bytes;
    first_copied_.push(index);
    if (first_copied_.size() > kRecentLimit) first_copied_.pop();
  }

  CopyStepResult result() {
    CopyStepResult r;
    if (stop_index_ != kNone) {
      r.stop = FileOutcome{Told::kStop, stop_text_};
      return r;
    }
    std::stable_sort(notes_.begin(), notes_.end(),
                     [](const Note& a, const Note& b) { return a.index < b.index; });
    for (Note& n : notes_) r.notes.push_back(std::move(n.text));
    std::vector<size_t> copied;
    for (; !first_copied_.empty(); first_copied_.pop()) copied.push_back(first_copied_.top());
    std::reverse(copied.begin(), copied.end());
    for (size_t i : copied) r.copied.push_back(files_[i].rel);
    r.files_new = files_new_;
    r.files_changed = files_changed_;
    r.bytes_added = bytes_added_;
    r.files_gone = files_gone_;
    r.bytes_gone = bytes_gone_;
    r.files_missed = files_missed_;
    r.files_without_copy = files_without_copy_;
    r.bytes_without_copy = bytes_without_copy_;
    return r;
  }

  static constexpr size_t kNone = std::numeric_limits<size_t>::max();

  const std::string& folder_;
  const CopyList& files_;
  const std::string& set_name_;
  Locked<Progress>& progress_;
  RunChanges* changes_;  // where copies named and files moved are noted, if anywhere
  std::atomic<bool> named_any_{false};
  const bool shared_;              // the backup folder is on the system's volume (volume_shared)
  const bool write_out_suffices_;  // and a copy's own write-out makes it durable there
  ThreadMaker start_;
  SerialThread* namer_ = nullptr;  // names the batches on a shared volume, while run() runs
  OpenFolders targets_;
  OpenFolders sources_;  // by their paths as the scan spelled them
  std::atomic<size_t> next_{0};

  std::mutex on_their_way_mu_;        // guards on_their_way_
  std::deque<Written> on_their_way_;  // oldest first

  FlushPace pace_{platform::clock().monotonic_ms()};
  std::mutex batch_mu_;  // guards what follows
  std::condition_variable flush_ended_;
  std::vector<Written> batch_;
  uint64_t batch_bytes_ = 0;
  // Given to the whole drive since the last flush started, and being written to it now.
  uint64_t written_ = 0;
  uint64_t being_written_ = 0;
  bool flushing_ = false;  // a worker flushes the whole drive

  std::atomic<bool> stopping_{false};
  TimeCheck times_;
  MadeModes modes_;  // what the copies show of the process's mask
  PlaceRefusals refusals_;

  std::mutex mu_;  // guards what follows
  std::set<size_t> in_flight_;
  size_t current_ = 0;
  std::vector<Note> notes_;
  std::priority_queue<size_t> first_copied_;  // the largest on top, so it goes first
  uint64_t files_new_ = 0;
  uint64_t files_changed_ = 0;
  uint64_t files_missed_ = 0;
  uint64_t files_without_copy_ = 0;
  uint64_t bytes_without_copy_ = 0;
  uint64_t bytes_added_ = 0;
  uint64_t files_gone_ = 0;
  uint64_t bytes_gone_ = 0;
  size_t stop_index_ = kNone;
  std::string stop_text_;
};

}  // namespace

CopyStepResult copy_into_backup(const std::string& folder, const CopyList& files,
                                const std::string& set_name, Locked<Progress>& progress,
                                size_t workers, const ThreadMaker& start,
                                const platform::FolderModes& folder_modes, RunChanges* changes) {
  return BackupCopy(folder, files, set_name, progress, folder_modes, changes).run(workers, start);
}

void mark_unpinned(const std::string& path, bool unless_pinned) {
  auto& m = platform::files();
  auto attrs = m.get_attributes(path);
  if (!attrs) return;
  if (*attrs & platform::attr::kUnpinned) return;
  if (unless_pinned && (*attrs & platform::attr::kPinned)) return;
  (void)m.set_attributes(path, (*attrs & kKeptWhenUnpinning) | platform::attr::kUnpinned);
}

}  // namespace hv
