/*
 * Checks the wording of byte sizes and counts, then the single-entry cache behind
 * cached_used_size. The cache tests count how often the measuring callback runs while a manual
 * clock moves, which tells a reused size from a fresh one.
 */
#include "records/size_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "caches/caches.h"
#include "platform/clock.h"
#include "records/used_size.h"

namespace hv {
namespace {

// The unit is picked before rounding, so 999'999'999 reads 1000 MB, not 1.0 GB. A tie goes to the
// even digit: 2.5 gives 2. The double nearest 9.95 lies just below it, hence 9.9.
TEST(SizeText, ChoosesTheUnitOnTheExactValueAndRoundsHalfToEven) {
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "1 MB"},
      {1, "1 MB"},
      {1'499'999, "1 MB"},
      {1'500'000, "2 MB"},
      {2'500'000, "2 MB"},
      {536'870'912, "537 MB"},
      {999'999'999, "1000 MB"},
      {1'000'000'000, "1.0 GB"},
      {9'950'000'000, "9.9 GB"},
      {9'999'999'999, "10.0 GB"},
      {10'000'000'000, "10 GB"},
      {999'500'000'000, "1000 GB"},
      {999'999'999'999, "1000 GB"},
      {1'000'000'000'000, "1.00 TB"},
      {2'345'000'000'000, "2.35 TB"},
      {18'446'744'073'709'551'615ull, "18446744.07 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(size_text(bytes), text) << bytes;
}

TEST(CountText, GroupsDigitsInThrees) {
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {536'870'912, "536,870,912"},
      {18'446'744'073'709'551'615ull, "18,446,744,073,709,551,615"},
  };
  for (const auto& [count, text] : cases) EXPECT_EQ(thousands_text(count), text) << count;
}

class UsedSizeTest : public ::testing::Test {
 protected:
  // The cache outlives a test, so each test starts by emptying it.
  UsedSizeTest() { forget_used_size(); }

  uint64_t measure(std::string_view folder) {
    return cached_used_size(folder, [this](std::string_view) {
      ++walks_;
      return size_;
    });
  }

  platform::ManualClock clock_;
  // Built from clock_, so it must be declared after it.
  platform::ScopedClock installed_{clock_};
  int walks_ = 0;
  uint64_t size_ = 100;
};

// An entry serves for 299'999 ms and has expired at 300'000. A closing backslash does not make
// another folder.
TEST_F(UsedSizeTest, ReusesTheSameFolderFor299Seconds) {
  EXPECT_EQ(measure("E:\\Ann's Backup"), 100u);
  size_ = 200;
  clock_.advance_ms(299'999);
  EXPECT_EQ(measure("E:\\Ann's Backup\\"), 100u);
  EXPECT_EQ(walks_, 1);
  clock_.advance_ms(1);
  EXPECT_EQ(measure("E:\\Ann's Backup"), 200u);
  EXPECT_EQ(walks_, 2);
}

TEST_F(UsedSizeTest, AnotherFolderOrAForgetMeasuresAgain) {
  measure("E:\\Backup");
  measure("E:\\BACKUP");  // letter case counts
  EXPECT_EQ(walks_, 2);
  measure("E:\\Backup");  // the one entry now holds the other folder
  EXPECT_EQ(walks_, 3);
  forget_used_size();
  measure("E:\\Backup");
  EXPECT_EQ(walks_, 4);
}

TEST_F(UsedSizeTest, AMeasurementOverlappingAForgetIsNotKept) {
  // This callback does not touch walks_, so the one walk counted below proves that the 5 was not
  // stored.
  cached_used_size("E:\\Backup", [](std::string_view) -> uint64_t {
    forget_used_size();  // a backup finished while the walk ran
    return 5;
  });
  measure("E:\\Backup");
  EXPECT_EQ(walks_, 1);
}

}  // namespace
}  // namespace hv
