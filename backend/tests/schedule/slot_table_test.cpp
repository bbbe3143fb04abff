// The schedule cases the page's copy of the rules is held to as well (tests/schedule/slots.json,
// read by the page's tests too), run against the scheduler's rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "records/settings_value.h"
#include "schedule/schedule_rules.h"
#include "testing/zone_guard.h"

namespace hv {
namespace {

using hv::testing::ZoneGuard;

constexpr int64_t kDay = 86400;

nlohmann::json slot_cases() {
  std::filesystem::path file = std::filesystem::path(HV_SOURCE_DIR) / "tests/schedule/slots.json";
  std::ifstream in(file);
  EXPECT_TRUE(in) << file;
  return nlohmann::json::parse(in);
}

// The instant of a local "YYYY-MM-DD HH:MM" in the zone set now.
int64_t local_time(const std::string& text) {
  LocalDate date;
  int hour = 0, minute = 0;
  EXPECT_EQ(std::sscanf(text.c_str(), "%d-%d-%d %d:%d", &date.year, &date.month, &date.day, &hour,
                        &minute),
            5)
      << text;
  return local_instant(date, hour * 3600 + minute * 60);
}

// Whether a slot has come in (after, by], as the scheduler decides whether a backup is due.
bool slot_between(const Settings& settings, int64_t after, int64_t by) {
  std::optional<int64_t> slot = newest_slot(settings, by);
  return slot && after < *slot && *slot <= by;
}

// The listed times are the slots after `from` exactly when they rise, each is a slot, and none
// comes between one and the next (nor between `from` and the first); for a list shorter than
// asked for, none comes after the last.
TEST(ScheduleSlotTable, NextSlotsAreTheListedOnes) {
  nlohmann::json cases = slot_cases()["cases"];
  ASSERT_GT(cases.size(), 10u);
  for (const nlohmann::json& c : cases) {
    std::string what = c["what"];
    ZoneGuard zone(c["zone"].get<std::string>().c_str());
    Result<Settings> settings = settings_from_value(c["schedule"]);
    ASSERT_TRUE(settings) << what << ": " << settings.error();
    int64_t before = local_time(c["from"]);
    for (const nlohmann::json& text : c["next"]) {
      int64_t slot = local_time(text);
      EXPECT_GT(slot, before) << what << ": " << text;
      EXPECT_TRUE(slot_between(*settings, slot - 1, slot)) << what << ": " << text;
      EXPECT_FALSE(slot_between(*settings, before, slot - 1)) << what << ": before " << text;
      before = slot;
    }
    if (c["next"].size() < c["count"].get<size_t>()) {
      // The rules look back 400 days, so this is as far on as they can be asked.
      EXPECT_FALSE(slot_between(*settings, before, before + 399 * kDay)) << what << ": after";
    }
  }
}

}  // namespace
}  // namespace hv
