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

// Whether a copy's last-write time stands for its PC file's: within 2 s (2000 ms passes, 2001
// does not), or the time a FAT or exFAT drive keeps in place of one it cannot hold. Those keep
// nothing before 1980-01-01 or after 2107-12-31, in local time, and store the nearest time they
// can; the day either side of those edges covers every time zone.
inline bool same_time_kept(uint64_t pc_file_time, uint64_t copy_file_time) {
  constexpr int64_t kSameMs = 2000;
  constexpr int64_t kDayMs = 86'400'000;
  constexpr int64_t kFirstMs = 315'532'800'000;    // 1980-01-01 UTC
  constexpr int64_t kAfterMs = 4'354'819'200'000;  // 2108-01-01 UTC
  int64_t pc = filetime_to_ms(pc_file_time), copy = filetime_to_ms(copy_file_time);
  if (pc - copy <= kSameMs && copy - pc <= kSameMs) return true;
  auto near = [kDayMs](int64_t t, int64_t edge) { return t > edge - kDayMs && t < edge + kDayMs; };
  return (pc < kFirstMs + kDayMs && near(copy, kFirstMs)) ||
         (pc > kAfterMs - kDayMs && near(copy, kAfterMs));
}

}  // namespace hv
