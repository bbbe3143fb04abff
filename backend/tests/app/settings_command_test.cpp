/*
 * Checks settings_to_store, which takes the sent settings, the stored settings and a time, and
 * gives back the record to write. Sent JSON goes through read(), and the result is compared field
 * by field or as a whole. Three kinds of rule are pinned down: sent values are bounded, a few
 * values come from the stored record whatever was sent, and the planned time is never taken from
 * the sender. A field the sent object leaves out gets its default, not the stored value.
 */
#include "app/settings_command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "records/settings_value.h"
#include "util/json_record.h"
#include "util/strict_json.h"

namespace hv {
namespace {

using Json = nlohmann::ordered_json;

// The time handed to each call. Found in planned, it shows that the schedule was made anew, since
// the stored time used below is 100.
constexpr int64_t kNow = 1'780'000'000;

Settings read(const char* sent) { return settings_from_value(Json::parse(sent)).value(); }

// The stored record the rules put things back from.
Settings stored_settings() {
  Settings stored;
  stored.terms_accepted = 3;
  PhoneSetting phone;
  phone.key = "usb:1";
  phone.name = "Ann's phone";
  stored.phones = {phone};
  // Root, kind, label, folder and volume, in that order. The cases send other labels and folders,
  // so a value put back can be told from one that was sent.
  stored.dest = Dest{"E:\\", PlaceKind::kRemovable, "Backup", "My Backup", "uuid:stick-1"};
  return stored;
}

TEST(SettingsToStore, BoundsTheScheduleFields) {
  struct Case {
    const char* sent;
    const char* field;
    // Compact JSON text, so an expected string carries its quotes.
    const char* written;
  };
  // Bad values are handled in three ways. An every_hours or month_mode outside the accepted set
  // falls back to one fixed value, so 5, 0 and 24 hours all give 4. Numbers such as at_min and
  // month_nth move to the nearest bound: 1440 gives 1439, and 9 gives 5. Lists lose their bad
  // entries and repeats and are sorted, so [7,3,1,3,200,0] becomes [0,1,3]. An unknown freq or
  // mode passes through unchanged.
  const std::vector<Case> cases = {
      {R"({"every_hours": 3})", "every_hours", "3"},
      {R"({"every_hours": 12})", "every_hours", "12"},
      {R"({"every_hours": 5})", "every_hours", "4"},
      {R"({"every_hours": 0})", "every_hours", "4"},
      {R"({"every_hours": 24})", "every_hours", "4"},
      {R"({"at_min": 1440})", "at_min", "1439"},
      {R"({"at_min": 0})", "at_min", "0"},
      {R"({"days": [7, 3, 1, 3, 200, 0]})", "days", "[0,1,3]"},
      {R"({"days": []})", "days", "[]"},
      {R"({"days": [5]})", "days", "[5]"},
      {R"({"days": [9]})", "days", "[]"},
      {R"({"month_mode": "nth"})", "month_mode", R"("nth")"},
      {R"({"month_mode": "NTH"})", "month_mode", R"("day")"},
      {R"({"month_mode": "week"})", "month_mode", R"("day")"},
      {R"({"month_mode": ""})", "month_mode", R"("day")"},
      {R"({"month_day": 40})", "month_day", "31"},
      {R"({"month_day": 0})", "month_day", "0"},
      {R"({"month_nth": 0})", "month_nth", "1"},
      {R"({"month_nth": 9})", "month_nth", "5"},
      {R"({"month_nth": 3})", "month_nth", "3"},
      {R"({"month_wday": 7})", "month_wday", "6"},
      {R"({"month_wday": 0})", "month_wday", "0"},
      {R"({"dates": ["2025-02-30", "2025-03-01", "tomorrow", "2025-03-01", "2024-12-31",)"
       R"( "2025-13-01", "2025-03-01 "]})",
       "dates", R"(["2024-12-31","2025-03-01"])"},
      {R"({"freq": "fortnightly", "mode": "odd"})", "freq", R"("fortnightly")"},
      {R"({"freq": "fortnightly", "mode": "odd"})", "mode", R"("odd")"},
  };
  for (const Case& c : cases) {
    Json written = to_json(settings_to_store(read(c.sent), stored_settings(), kNow));
    // Indexing a non-const JSON object adds a null for a missing key, so a field that was not
    // written fails here as "null" instead of throwing.
    EXPECT_EQ(dump_compact(written[c.field]), c.written) << c.sent;
  }
}

TEST(SettingsToStore, KeepsTheLast200Dates) {
  std::vector<std::string> dates;
  // Gives 2300 down to 2051, already valid and without repeats, so only the limit can shorten the
  // list.
  for (int day = 0; day < 250; ++day) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d-01-01", 2300 - day);  // newest first
    dates.push_back(text);
  }
  Settings sent;
  sent.dates = dates;
  std::vector<std::string> kept = settings_to_store(sent, Settings{}, kNow).dates;
  ASSERT_EQ(kept.size(), 200u);
  // Sorting has to come before the cut: 2051 to 2100 are dropped and 2101 to 2300 stay. Keeping
  // the last 200 in the order sent would leave 2051 at the front instead.
  EXPECT_EQ(kept.front(), "2101-01-01");
  EXPECT_EQ(kept.back(), "2300-01-01");

  // Keeps 2300 down to 2101, exactly as many as the limit, so nothing may be dropped.
  sent.dates.resize(200);
  EXPECT_EQ(settings_to_store(sent, Settings{}, kNow).dates.size(), 200u);
}

TEST(SettingsToStore, PutsBackWhatOnlyOtherCommandsChange) {
  struct Case {
    const char* sent;
    std::optional<Dest> dest;
  };
  // The place counts as the stored one only if its root is the same text: "e:\\" and "E:" do not
  // match "E:\\". On a match the folder and volume come from the stored place while kind and label
  // stay as sent; otherwise the sent folder stays and the volume is left empty. A null or absent
  // dest clears the place instead of bringing the stored one back.
  const std::vector<Case> cases = {
      {R"({"dest": {"root": "E:\\", "kind": "removable", "label": "B", "folder": "Old"}})",
       Dest{"E:\\", PlaceKind::kRemovable, "B", "My Backup", "uuid:stick-1"}},
      // The page never chooses the volume: the stored one stays with its place, or none.
      {R"({"dest": {"root": "E:\\", "folder": "Old", "volume": "uuid:stranger"}})",
       Dest{"E:\\", {}, "", "My Backup", "uuid:stick-1"}},
      {R"({"dest": {"root": "E:\\", "folder": "Old", "volume": null}})",
       Dest{"E:\\", {}, "", "My Backup", "uuid:stick-1"}},
      {R"({"dest": {"root": "e:\\", "kind": "removable", "label": "B", "folder": "Old"}})",
       Dest{"e:\\", PlaceKind::kRemovable, "B", "Old", std::nullopt}},
      {R"({"dest": {"root": "F:\\", "folder": "Old", "volume": "uuid:stranger"}})",
       Dest{"F:\\", {}, "", "Old", std::nullopt}},
      {R"({"dest": {"root": "E:", "folder": "Old"}})", Dest{"E:", {}, "", "Old", std::nullopt}},
      {R"({"dest": null})", std::nullopt},
      {R"({"terms_accepted": 999, "phones": [{"key": "new"}]})", std::nullopt},
  };
  for (const Case& c : cases) {
    Settings written = settings_to_store(read(c.sent), stored_settings(), kNow);
    EXPECT_EQ(written.dest, c.dest) << c.sent;
    EXPECT_EQ(written.terms_accepted, 3u) << c.sent;
    EXPECT_EQ(written.phones, stored_settings().phones) << c.sent;
  }

  // No stored place: the sent folder stays.
  Settings sent = read(R"({"dest": {"root": "E:\\", "folder": "Old"}})");
  EXPECT_EQ(settings_to_store(sent, Settings{}, kNow).dest->folder, "Old");
}

TEST(SettingsToStore, AnEmptyObjectGivesTheDefaults) {
  Settings expected;
  expected.terms_accepted = 3;
  expected.phones = stored_settings().phones;
  // The stored dest is gone from the expected record: only the accepted terms and the phones
  // outlast an object that does not mention them.
  EXPECT_EQ(settings_to_store(read("{}"), stored_settings(), kNow), expected);
}

// The schedule in force is made when the first-run setup ends and whenever it changes after;
// the page never sets the time itself.
TEST(SettingsToStore, TheScheduleIsMadeAtTheSetupsEndAndAtEachChange) {
  Settings set_up;
  set_up.setup_done = true;
  set_up.at_min = 1439;
  set_up.planned = 100;
  // A finished setup with no planned time. Sending the same schedule must leave it without one;
  // only a change gives it a time.
  Settings old_file = set_up;
  old_file.planned = std::nullopt;
  // The schedules are compared after bounding, so a sent at_min of 5000 becomes 1439, equals the
  // stored one and keeps the time 100. The sent "planned": 5 must never show up in a result.
  const struct {
    const char* what;
    Settings stored;
    const char* sent;
    std::optional<int64_t> planned;
  } cases[] = {
      {"during the setup", Settings{}, R"({"freq": "weekly", "planned": 5})", std::nullopt},
      {"the setup ends", Settings{}, R"({"setup_done": true})", kNow},
      {"the same schedule", set_up, R"({"setup_done": true, "at_min": 1439, "planned": 5})", 100},
      {"a time bounded to the same", set_up, R"({"setup_done": true, "at_min": 5000})", 100},
      {"another time", set_up, R"({"setup_done": true, "at_min": 600})", kNow},
      {"a date added", set_up, R"({"setup_done": true, "at_min": 1439, "dates": ["2026-12-24"]})",
       kNow},
      {"a file from before", old_file, R"({"setup_done": true, "at_min": 1439})", std::nullopt},
      {"a file from before, changed", old_file, R"({"setup_done": true, "freq": "hourly"})", kNow},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settings_to_store(read(c.sent), c.stored, kNow).planned, c.planned) << c.what;
  }
}

}  // namespace
}  // namespace hv
