/*
 * Checks two readers of stored text: settings_from_value turns parsed JSON into a Settings or an
 * error text, and parse_day turns a date into a CalendarDay or nothing. Each test walks a table of
 * inputs and expected outcomes. The settings tables cover both forms of a record, an object with
 * named fields and an array with fields by position, and the exact words of a refusal.
 */
#include "records/settings_value.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace hv {
namespace {

using nlohmann::json;

// A row states only how the result differs from a default Settings, so fields the value leaves out
// must keep their defaults. Unknown keys are skipped whatever they hold, even a nested object.
TEST(SettingsFromValue, ReadsObjectsAndArrays) {
  struct Case {
    const char* value;
    std::function<void(Settings&)> expect;  // applied to the defaults
  };
  const std::vector<Case> cases = {
      {"{}", [](Settings&) {}},
      {R"({"dest":null,"Mode":"pick","x":{"y":[null]}})", [](Settings&) {}},
      {R"({"dest":{"root":"E:\\","other":5}})",
       [](Settings& s) {
         s.dest = Dest{"E:\\", {}, "", ""};
       }},
      {R"({"phones":[{"key":"k","z":null,"last":{"name":"P","q":"r"}}]})",
       [](Settings& s) {
         PhoneSetting phone;
         phone.key = "k";
         phone.last.name = "P";
         s.phones = {phone};
       }},
      {R"({"phones":[["k","n","iphone","f",true,-3,4,["P",1]]]})",
       [](Settings& s) {
         // In the array form fields are filled by position. The inner array for PhoneRun stops
         // after two elements, so name and files are set and its other fields keep their defaults.
         PhoneSetting phone{"k", "n", PhoneKind::kIphone, "f", true, -3, 4, PhoneRun{}};
         phone.last.name = "P";
         phone.last.files = 1;
         s.phones = {phone};
       }},
      {R"({"every_hours":4294967295,"days":[0,255],"month_day":255,"freq":"anything"})",
       [](Settings& s) {
         // A number is checked only for fitting its type, here up to the largest u32 and u8. A
         // Settings that was read may thus still hold day 255 or an unknown freq.
         s.every_hours = 4294967295u;
         s.days = {0, 255};
         s.month_day = 255;
         s.freq = "anything";
       }},
      {R"(["pick",["Documents"],[],null,true,false,"hourly",2,[],"nth",31,5,0,["2025-01-01"],
          1439,true,3,[],false])",
       [](Settings& s) {
         // The 19 array elements land in the fields in this order, so moving a field would change
         // what a stored array means.
         s = Settings{.mode = "pick",
                      .picked = {"Documents"},
                      .extra = {},
                      .dest = std::nullopt,
                      .eject_after = true,
                      .watch_drive = false,
                      .freq = "hourly",
                      .every_hours = 2,
                      .days = {},
                      .month_mode = "nth",
                      .month_day = 31,
                      .month_nth = 5,
                      .month_wday = 0,
                      .dates = {"2025-01-01"},
                      .at_min = 1439,
                      .setup_done = true,
                      .terms_accepted = 3,
                      .phones = {},
                      .cloud_fetch = false};
       }},
      {R"(["pick"])", [](Settings& s) { s.mode = "pick"; }},
  };
  for (const Case& c : cases) {
    Settings expected;
    c.expect(expected);
    Result<Settings> read = settings_from_value(json::parse(c.value));
    ASSERT_TRUE(read) << c.value << ": " << read.error();
    EXPECT_EQ(*read, expected) << c.value;
    // json sorts its keys while ordered_json keeps them as written; both must give the same
    // result.
    EXPECT_EQ(*settings_from_value(nlohmann::ordered_json::parse(c.value)), expected) << c.value;
  }
}

// A wrong kind of value is an invalid type, so 1.0 is refused for a u8 although it is whole. An
// integer that does not fit is an invalid value, such as 4294967296, one past the u32 limit. Too
// long an array is refused with its full length, 21 against 19 fields.
TEST(SettingsFromValue, RefusesWrongValuesWithTheReadersText) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {R"({"eject_after":"yes"})", "invalid type: string, expected a boolean"},
      {R"({"every_hours":4.5})", "invalid type: floating point, expected u32"},
      {R"({"every_hours":4294967296})", "invalid value: integer, expected u32"},
      {R"({"month_day":300})", "invalid value: integer, expected u8"},
      {R"({"month_day":1.0})", "invalid type: floating point, expected u8"},
      {R"({"days":[1,-1]})", "invalid value: integer, expected u8"},
      {R"({"dest":"E:\\"})", "invalid type: string, expected struct Dest"},
      {R"({"dest":{"root":null}})", "invalid type: null, expected a string"},
      {R"({"picked":"Documents"})", "invalid type: string, expected a sequence"},
      {R"({"picked":[1]})", "invalid type: integer, expected a string"},
      {R"({"phones":[{"last":null}]})", "invalid type: null, expected struct PhoneRun"},
      {R"({"phones":[{"last_ok":9223372036854775808}]})", "invalid value: integer, expected i64"},
      {R"({"phones":[{"last":{"files":-1}}]})", "invalid value: integer, expected u64"},
      {R"({"phones":[5]})", "invalid type: integer, expected struct PhoneSetting"},
      {"null", "invalid type: null, expected struct Settings"},
      {R"("settings")", "invalid type: string, expected struct Settings"},
      {R"(["all",[],[],null,false,true,"daily",4,[],"day",1,1,6,[],1200,false,0,[],true,1,1])",
       "invalid length 21, expected fewer elements in array"},
      {R"({"dest":["E:\\","fixed","","",null,""]})",
       "invalid length 6, expected fewer elements in array"},
  };
  for (const auto& [value, error] : cases) {
    Result<Settings> read = settings_from_value(json::parse(value));
    ASSERT_FALSE(read) << value;
    EXPECT_EQ(read.error(), error) << value;
  }
}

// The whole text must be a date that exists: 2000 is a leap year, 1900 is not. Blanks may stand
// before a number but not after it. An unsigned year has at most four digits, so 12345 needs its
// plus sign; month and day take one or two.
TEST(ParseDay, AcceptsOnlyRealDaysReadInFull) {
  const std::vector<std::pair<const char*, std::optional<CalendarDay>>> cases = {
      {"2025-03-07", CalendarDay{2025, 3, 7}},
      {"2025-3-7", CalendarDay{2025, 3, 7}},
      {"2024-02-29", CalendarDay{2024, 2, 29}},
      {"2000-02-29", CalendarDay{2000, 2, 29}},
      {" 2025- 3-\t7", CalendarDay{2025, 3, 7}},
      {"7-01-01", CalendarDay{7, 1, 1}},
      {"+12345-12-31", CalendarDay{12345, 12, 31}},
      {"-0044-03-15", CalendarDay{-44, 3, 15}},
      {"2025-02-29", std::nullopt},
      {"1900-02-29", std::nullopt},
      {"2025-13-01", std::nullopt},
      {"2025-00-10", std::nullopt},
      {"2025-04-31", std::nullopt},
      {"2025-04-00", std::nullopt},
      {"07/03/2025", std::nullopt},
      {"2025-03-07 ", std::nullopt},
      {"2025-03-07T00", std::nullopt},
      {"2025-03-007", std::nullopt},
      {"2025-003-07", std::nullopt},
      {"12345-01-01", std::nullopt},
      {"+-2025-01-01", std::nullopt},
      {"+99999999999-01-01", std::nullopt},
      {"2025-03-", std::nullopt},
      {"2025 -03-07", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, day] : cases) EXPECT_EQ(parse_day(text), day) << '"' << text << '"';
}

}  // namespace
}  // namespace hv
