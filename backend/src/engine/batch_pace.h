// When the drive is flushed so that the copies waiting for their names may take them. A drive
// writes out what it was given as one job: meanwhile nothing moves on the page, and on a drive
// served by one thread (exFAT through FUSE) every other call on it waits too. So a flush comes
// once the drive was given what it writes in a few seconds at the pace its own flushes showed,
// or once the batch of copies waiting holds the most a fast drive needs, which keeps the
// flushes few there. The copies of a batch then take their names one by one on the worker that
// flushed it, whose own file waits meanwhile; where each name costs the drive's server several
// calls (a share through GVfs, where 200 names took 25 s beside the other workers' copies), a
// batch holds no more copies than are named in a few seconds at the pace namings showed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace hv {

// The most a batch holds, whatever the drive's pace: one flush for each is cheap on a fast
// drive, as a flush costs its cache as much for one small file as for thousands.
inline constexpr size_t kMostBatchFiles = 4096;
inline constexpr uint64_t kMostBatchBytes = 256ull << 20;
// What a copy costs a flush besides its bytes (its folder entry, its allocation, the drive's
// smallest write): counted so that many small files are paced as well.
inline constexpr uint64_t kCopyCost = 64 << 10;
// The time a flush aims to take at the drive's pace: with the pace misjudged twofold, still well
// inside the time a page shows nothing moving before it looks stuck.
inline constexpr int64_t kFlushAimMs = 2'000;
// Until its flushes show otherwise, a drive is taken to write this much in kFlushAimMs: as slow
// as a slow stick, so the first flush comes after a few MB.
inline constexpr uint64_t kFirstFlushCost = 2 << 20;

// When to flush: once the batch of copies waiting reaches `files` or `bytes`, or what the drive
// was given since the last flush reaches `cost`.
struct BatchLimit {
  size_t files = kMostBatchFiles;
  uint64_t bytes = kMostBatchBytes;
  uint64_t cost = 0;  // the bytes given plus kCopyCost for each copy made

  // Whether a batch of `files` copies holding `bytes`, after `written` bytes were given to the
  // drive since its last flush (the batch's own bytes where each copy is flushed alone), has
  // reached the limit: is full, or paced. A batch of one copy may have, so however slow the
  // drive, each flush names at least one copy.
  bool reached(size_t files, uint64_t bytes, uint64_t written) const {
    return full(files, bytes) || paced(files, written);
  }
  bool full(size_t files, uint64_t bytes) const;
  bool paced(size_t files, uint64_t written) const;
  bool operator==(const BatchLimit&) const = default;
};

// The limit for a drive whose flushes write `cost_per_second` (bytes plus kCopyCost for each
// copy, per second).
BatchLimit batch_limit(double cost_per_second);

// The drive's pace as its flushes show it: what the last few covered over the time they took,
// the latest counting most, starting from the guess of kFirstFlushCost; and how many copies
// it names in the time a flush aims to take, as the last few batches' namings showed. Any
// thread.
class FlushPace {
 public:
  // Flushes of the whole drive, one after another from `start_ms` on: each counts the bytes
  // given to the drive before it started, over the time from the start of the flush before it
  // (or `start_ms`) to its own end. Whatever wrote those bytes out (this flush, the one before
  // it, the system's own write-back) did so within that time, so a flush that found them
  // written out already cannot make the drive seem faster than it is; taken from the flush
  // alone, a few of those in a row made a stick at 1.5 MB/s seem to take tens of MB at once.
  explicit FlushPace(int64_t start_ms = 0) : cycle_start_ms_(start_ms) {}
  // A flush of the whole drive, of `files` copies after `given` bytes, from `started_ms` to
  // `ended_ms`.
  void drive_flushed(size_t files, uint64_t given, int64_t started_ms, int64_t ended_ms);
  // A flush of `files` copies alone, `written` bytes whose write-out each started as it was
  // written, that took `ms`.
  void flushed(size_t files, uint64_t written, int64_t ms);
  // The copies of a batch, `files` of them, took their names in `ms`.
  void named(size_t files, int64_t ms);
  // The limit until the next flush.
  BatchLimit limit() const;

 private:
  mutable std::mutex mu_;  // guards what follows
  // What the flushes covered and the time they took, each earlier one halved once more.
  double cost_ = kFirstFlushCost;
  double ms_ = kFlushAimMs;
  // The copies the batches named and the time it took, in the same way; none yet: no limit.
  double names_ = 0;
  double naming_ms_ = 0;
  int64_t cycle_start_ms_;  // the start of the last flush of the whole drive
};

}  // namespace hv
