// Host times as Windows file times (100 ns ticks since 1601) and back.
#pragma once

#include <time.h>

#include <cstdint>

namespace hv::platform {

// A time before 1601 reads as 0.
uint64_t file_time_from_timespec(const struct timespec& ts);
struct timespec timespec_from_file_time(uint64_t file_time);

// The nearest time a FAT or exFAT volume keeps: 1980-01-01 15:00 UTC for one before it,
// 2107-12-31 09:00 UTC for one after 2107-12-31 09:00. A driver that stores local time finds
// those inside its range in every zone (UTC-12 to UTC+14); beyond its range exfat-fuse stores
// another year (2500 as 1988).
uint64_t within_fat_times(uint64_t file_time);

}  // namespace hv::platform
