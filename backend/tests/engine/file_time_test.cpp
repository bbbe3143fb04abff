#include "engine/file_time.h"

#include <gtest/gtest.h>

namespace hv {
namespace {

// A Windows file time from Unix milliseconds (may be before 1970).
constexpr uint64_t at_ms(int64_t ms) {
  return static_cast<uint64_t>(116'444'736'000'000'000LL + ms * 10'000);
}

TEST(FileTime, ACopysTimeStandsForItsFilesWithinTwoSecondsOrAtADrivesEdge) {
  constexpr int64_t kDay = 86'400'000;
  constexpr int64_t k1980 = 315'532'800'000, k2108 = 4'354'819'200'000;
  constexpr int64_t k2023 = 1'685'622'896'000;
  struct Case {
    const char* what;
    uint64_t pc, copy;
    bool same;
  } cases[] = {
      {"2 s later", at_ms(k2023), at_ms(k2023 + 2000), true},
      {"2.001 s later", at_ms(k2023), at_ms(k2023 + 2001), false},
      {"2 s earlier", at_ms(k2023), at_ms(k2023 - 2000), true},
      // FAT and exFAT keep 1980-01-01 local time for anything earlier.
      {"1975 kept as 1980", at_ms(k1980 - 5 * 365 * kDay), at_ms(k1980), true},
      {"1960 kept as 1980 east of UTC", at_ms(-10 * 365 * kDay), at_ms(k1980 - 9 * 3'600'000),
       true},
      {"1975 kept as 1975", at_ms(k1980 - 5 * 365 * kDay), at_ms(k1980 - 5 * 365 * kDay), true},
      {"2500 kept as 2107", at_ms(k2108 + 390 * 365 * kDay), at_ms(k2108 - 2000), true},
      // A file of these years whose copy is at the edge is one the drive did hold.
      {"1981 copy at 1980", at_ms(k1980 + 365 * kDay), at_ms(k1980), false},
      {"1975 copy in 1985", at_ms(k1980 - 5 * 365 * kDay), at_ms(k1980 + 5 * 365 * kDay), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_time_kept(c.pc, c.copy), c.same) << c.what;
  }
}

}  // namespace
}  // namespace hv
