// Host times as Windows file times (100 ns ticks since 1601) and back.
#pragma once

#include <time.h>

#include <cstdint>

namespace hv::platform {

// A time before 1601 reads as 0.
uint64_t file_time_from_timespec(const struct timespec& ts);
struct timespec timespec_from_file_time(uint64_t file_time);

}  // namespace hv::platform
