#include "report/report_cache.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "caches/caches.h"
#include "platform/clock.h"

namespace hv {
namespace {

Report made_at(int64_t made) {
  Report report;
  report.made = made;
  report.seconds = static_cast<double>(made) + 0.25;
  return report;
}

class ReportCache : public ::testing::Test {
 protected:
  ReportCache() { clear_report_cache(); }
  ~ReportCache() override { clear_report_cache(); }

  // Answers a call, building a report made at `made` when the cache does not answer.
  int64_t answer(int64_t made, bool force = false) {
    return cached_or_built(force,
                           [&] {
                             ++builds_;
                             return made_at(made);
                           })
        .made;
  }

  platform::ManualClock clock_;
  platform::ScopedClock installed_{clock_};
  int builds_ = 0;
};

TEST_F(ReportCache, ReusedAt599SecondsAndRebuiltAt600) {
  EXPECT_EQ(answer(1), 1);
  clock_.advance_ms(599'999);  // 599.999 s: still 599 whole seconds
  Report cached = cached_or_built(false, [] { return made_at(2); });
  EXPECT_EQ(cached.made, 1);
  EXPECT_EQ(cached.seconds, 1.25);  // as stored, not timed again
  EXPECT_EQ(builds_, 1);

  clock_.advance_ms(1);
  EXPECT_EQ(answer(3), 3);
  EXPECT_EQ(builds_, 2);
  EXPECT_EQ(cached_report()->made, 3);  // the new build replaced the old one
}

TEST_F(ReportCache, ForceAlwaysRebuildsAndReplaces) {
  answer(1);
  EXPECT_EQ(answer(2, true), 2);
  EXPECT_EQ(answer(3, true), 3);
  EXPECT_EQ(builds_, 3);
  EXPECT_EQ(answer(4), 3);
}

TEST_F(ReportCache, ClearingDropsTheStoredReport) {
  answer(1);
  clear_report_cache();
  EXPECT_FALSE(cached_report());
  EXPECT_EQ(answer(2), 2);
}

TEST_F(ReportCache, ABuildThatSawAClearIsAnsweredButNotStored) {
  answer(1);
  Report during = cached_or_built(true, [] {
    clear_report_cache();  // a settings write while the report is being built
    return made_at(2);
  });
  EXPECT_EQ(during.made, 2);
  EXPECT_FALSE(cached_report());
  EXPECT_EQ(answer(3), 3);
  EXPECT_EQ(cached_report()->made, 3);
}

TEST_F(ReportCache, AFailedBuildLeavesTheCacheAsItWas) {
  answer(1);
  EXPECT_THROW(cached_or_built(true, []() -> Report { throw std::runtime_error("walk failed"); }),
               std::runtime_error);
  EXPECT_EQ(cached_report()->made, 1);
}

}  // namespace
}  // namespace hv
