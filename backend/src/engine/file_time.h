// Windows file times (100 ns units since 1601) as the program compares and shows them.
#pragma once

#include <cstdint>

namespace hv {

// Unix milliseconds, rounded down; 0 for times before 1970.
inline int64_t filetime_to_ms(uint64_t file_time) {
  constexpr uint64_t kUnixEpoch = 116444736000000000ULL;
  if (file_time < kUnixEpoch) return 0;
  return static_cast<int64_t>((file_time - kUnixEpoch) / 10000);
}

// A FAT or exFAT drive keeps nothing before 1980-01-01 or after 2107-12-31, in local time, and
// stores the nearest time it can; the day either side of those edges covers every time zone.
inline constexpr int64_t kFatDayMs = 86'400'000;
inline constexpr int64_t kFatFirstMs = 315'532'800'000;    // 1980-01-01 UTC
inline constexpr int64_t kFatAfterMs = 4'354'819'200'000;  // 2108-01-01 UTC

// Whether every FAT or exFAT drive holds the time, whatever its time zone.
inline bool fat_drives_hold(uint64_t file_time) {
  int64_t ms = filetime_to_ms(file_time);
  return ms >= kFatFirstMs + kFatDayMs && ms <= kFatAfterMs - kFatDayMs;
}

// Whether a copy's last-write time stands for its PC file's: within 2 s (2000 ms passes, 2001
// does not), or the time a FAT or exFAT drive keeps in place of one it cannot hold.
inline bool same_time_kept(uint64_t pc_file_time, uint64_t copy_file_time) {
  constexpr int64_t kSameMs = 2000;
  int64_t pc = filetime_to_ms(pc_file_time), copy = filetime_to_ms(copy_file_time);
  if (pc - copy <= kSameMs && copy - pc <= kSameMs) return true;
  auto near = [](int64_t t, int64_t edge) { return t > edge - kFatDayMs && t < edge + kFatDayMs; };
  return (pc < kFatFirstMs + kFatDayMs && near(copy, kFatFirstMs)) ||
         (pc > kFatAfterMs - kFatDayMs && near(copy, kFatAfterMs));
}

}  // namespace hv
