// When the drive is flushed so that the copies waiting for their names may take them. A drive
// writes out what it was given as one job: meanwhile nothing moves on the page, and on a drive
// served by one thread (exFAT through FUSE) every other call on it waits too. So a flush comes
// once the drive was given what it writes in a few seconds at the pace its own flushes showed,
// or once the batch of copies waiting holds the most a fast drive needs, which keeps the
// flushes few there.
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
// the latest counting most, starting from the guess of kFirstFlushCost. Taken over several, a
// flush that found its bytes written out already (by the one before, or by another program)
// misleads little. Any thread.
class FlushPace {
 public:
  // A flush of `files` copies, after `written` bytes given to the drive, took `ms`.
  void flushed(size_t files, uint64_t written, int64_t ms);
  // The limit until the next flush.
  BatchLimit limit() const;

 private:
  mutable std::mutex mu_;  // guards the two that follow
  // What the flushes covered and the time they took, each earlier one halved once more.
  double cost_ = kFirstFlushCost;
  double ms_ = kFlushAimMs;
};

}  // namespace hv
