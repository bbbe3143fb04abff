/*
 * Turns measured flush and naming times into the limit for the next batch. drive_flushed measures
 * from the start of the flush before and passes that time to flushed, which blends cost and time
 * into decaying sums; named does so for namings, and limit divides the sums. The starting sums, 2
 * MiB over 2000 ms, give a cost limit of 2 MiB, which 32 empty copies at 64 KiB each reach.
 */
#include "engine/batch_pace.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace hv {

bool BatchLimit::full(size_t n, uint64_t b) const { return n >= files || b >= bytes; }

bool BatchLimit::paced(size_t n, uint64_t written) const { return written + n * kCopyCost >= cost; }

BatchLimit batch_limit(double cost_per_second) {
  // On a fast drive the batch reaches a ceiling first, but for one large file.
  constexpr double kMost = double(uint64_t{1} << 62);
  BatchLimit limit;
  limit.cost = static_cast<uint64_t>(
      std::llround(std::clamp(cost_per_second * kFlushAimMs / 1000.0, 0.0, kMost)));
  return limit;
}

void FlushPace::drive_flushed(size_t files, uint64_t given, int64_t started_ms, int64_t ended_ms) {
  int64_t since;
  {
    std::lock_guard lock(mu_);
    since = std::exchange(cycle_start_ms_, started_ms);
  }
  // flushed locks mu_ itself, so the lock above has to be released first or this thread would
  // deadlock.
  flushed(files, given, ended_ms - since);
}

void FlushPace::flushed(size_t files, uint64_t written, int64_t ms) {
  std::lock_guard lock(mu_);
  cost_ = cost_ / 2 + double(written + files * kCopyCost);
  // A flush too quick for the clock to tell took under a millisecond.
  ms_ = ms_ / 2 + double(std::max<int64_t>(ms, 1));
}

void FlushPace::named(size_t files, int64_t ms) {
  if (files == 0) return;
  std::lock_guard lock(mu_);
  names_ = names_ / 2 + double(files);
  naming_ms_ = naming_ms_ / 2 + double(std::max<int64_t>(ms, 1));
}

BatchLimit FlushPace::limit() const {
  std::lock_guard lock(mu_);
  BatchLimit limit = batch_limit(cost_ * 1000.0 / ms_);
  if (names_ > 0) {
    // Clamped to at least 1, as a file limit of 0 would make even an empty batch full.
    double named_in_aim = names_ * kFlushAimMs / naming_ms_;
    limit.files =
        static_cast<size_t>(std::llround(std::clamp(named_in_aim, 1.0, double(kMostBatchFiles))));
  }
  return limit;
}

}  // namespace hv
