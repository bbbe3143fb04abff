/*
 * Shifts times between the 1970 and 1601 epochs in signed 100 ns ticks, so dates before 1970
 * convert both ways; no state is kept.
 */
#include "platform/mapped/file_times.h"

namespace hv::platform {
namespace {

constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ULL;

}  // namespace

uint64_t file_time_from_timespec(const struct timespec& ts) {
  int64_t ticks = static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
  int64_t ft = ticks + static_cast<int64_t>(kUnixEpochAsFileTime);
  // Cast unclamped, a negative count would wrap to a huge, far-future time.
  return ft < 0 ? 0 : static_cast<uint64_t>(ft);
}

uint64_t within_fat_times(uint64_t file_time) {
  constexpr uint64_t kHour = 36'000'000'000ULL;
  constexpr uint64_t kFirst = 119'600'064'000'000'000ULL + 15 * kHour;  // 1980-01-01 15:00
  constexpr uint64_t kLast = 159'992'928'000'000'000ULL - 15 * kHour;   // 2107-12-31 09:00
  return file_time < kFirst ? kFirst : file_time > kLast ? kLast : file_time;
}

struct timespec timespec_from_file_time(uint64_t file_time) {
  int64_t ticks = static_cast<int64_t>(file_time) - static_cast<int64_t>(kUnixEpochAsFileTime);
  int64_t secs = ticks / 10000000, rem = ticks % 10000000;
  // Division truncates toward zero, but tv_nsec must not be negative: one tick before 1970 gives
  // secs 0, rem -1, which becomes secs -1, rem 9999999 (999999900 ns).
  if (rem < 0) {
    rem += 10000000;
    --secs;
  }
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(secs);
  ts.tv_nsec = static_cast<long>(rem * 100);
  return ts;
}

}  // namespace hv::platform
