/*
 * Checks that a kept report is reused until it is 600 seconds old and that clearing drops it, on a
 * manual clock and the process-wide slot, which the fixture empties around each test.
 */
#include "app/report_cache.h"

#include <gtest/gtest.h>

#include <string>

#include "caches/caches.h"
#include "platform/clock.h"

namespace hv {
namespace {

struct FakeReport {
  int64_t made = 0;
};

class ReportCache : public ::testing::Test {
 protected:
  ReportCache() { clear_report_cache(); }
  ~ReportCache() override { clear_report_cache(); }

  // -1 stands for no fresh report, so the reports kept in these tests use other numbers.
  int64_t cached_made() {
    std::shared_ptr<const FakeReport> report = fresh_report<FakeReport>();
    return report ? report->made : -1;
  }

  // Must precede installed_, which is built from it.
  platform::ManualClock clock_;
  platform::ScopedClock installed_{clock_};
};

TEST_F(ReportCache, ReusedUntilItIs600SecondsOld) {
  EXPECT_EQ(cached_made(), -1);
  keep_report(FakeReport{1});
  clock_.advance_ms(10'000);
  EXPECT_EQ(cached_made(), 1);
  clock_.advance_ms(589'999);  // 599.999 s: still 599 whole seconds
  EXPECT_EQ(cached_made(), 1);
  clock_.advance_ms(1);
  EXPECT_EQ(cached_made(), -1);

  // An old report waits in the slot for a build to replace it.
  EXPECT_TRUE(report_slot().get<FakeReport>());
  keep_report(FakeReport{2});
  EXPECT_EQ(cached_made(), 2);
}

TEST_F(ReportCache, ClearingDropsItAndABuildThatEndsAfterwardsStillStores) {
  keep_report(FakeReport{1});
  uint64_t before_build = report_slot().epoch();
  clear_report_cache();
  EXPECT_EQ(cached_made(), -1);
  // The epoch has moved, as for a build begun before the clearing, yet keep_report still stores.
  ASSERT_NE(report_slot().epoch(), before_build);
  keep_report(FakeReport{2});
  EXPECT_EQ(cached_made(), 2);
}

}  // namespace
}  // namespace hv
