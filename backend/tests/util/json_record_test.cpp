/*
 * Exercises reading and writing plain structs as JSON, driven by a compile-time table of named
 * member pointers. Two sample structs cover scalar, list, optional, nested and raw members, and
 * each gets a JsonFields specialization that the reading, writing and shape functions work from.
 * One table serves both an object form keyed by name and an array form matched by position. The
 * tests cover both forms, exact error texts, unknown members passed over while parsing, and a
 * round trip through pretty text.
 */
#include "util/json_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Inner {
  std::string name;
  std::uint8_t level = 0;
  bool operator==(const Inner&) const = default;
};

// Several defaults are neither zero nor empty, such as count 7 and limit 3, so a field left alone
// can be told from one that was reset.
struct Sample {
  std::string label = "none";
  bool on = false;
  std::uint8_t small = 0;
  std::uint32_t count = 7;
  std::int32_t delta = 0;
  std::int64_t big = 0;
  std::uint64_t huge = 0;
  double ratio = 0.5;
  std::vector<std::string> tags;
  std::optional<std::uint16_t> limit = 3;
  Inner inner;
  std::optional<Inner> extra;
  nlohmann::ordered_json raw;
  bool operator==(const Sample&) const = default;
};

}  // namespace

// A specialization must stand in a namespace that encloses hv, so the unnamed namespace is closed
// first and this one is written at global scope.
template <>
struct hv::JsonFields<Inner> {
  // Shows up in the error when the value is neither an object nor an array: the string "Inner"
  // gives "expected struct Inner".
  static constexpr std::string_view kName = "struct Inner";
  static constexpr auto kFields =
      std::make_tuple(hv::field("name", &Inner::name), hv::field("level", &Inner::level));
};

template <>
struct hv::JsonFields<Sample> {
  static constexpr std::string_view kName = "struct Sample";
  // This order is both the order of the written keys and the positions of the array form, so
  // moving an entry changes what existing arrays mean.
  static constexpr auto kFields =
      std::make_tuple(hv::field("label", &Sample::label), hv::field("on", &Sample::on),
                      hv::field("small", &Sample::small), hv::field("count", &Sample::count),
                      hv::field("delta", &Sample::delta), hv::field("big", &Sample::big),
                      hv::field("huge", &Sample::huge), hv::field("ratio", &Sample::ratio),
                      hv::field("tags", &Sample::tags), hv::field("limit", &Sample::limit),
                      hv::field("inner", &Sample::inner), hv::field("extra", &Sample::extra),
                      hv::field("raw", &Sample::raw));
};

namespace hv {
namespace {

struct BadRecord {
  std::string text;
  std::string error;
};

TEST(JsonRecord, RefusesWrongValuesWithExactTexts) {
  // A wrong kind is an invalid type, a number out of range an invalid value: for u8, 1.0 fails by
  // type though it is whole, and 256 by value. Inner also takes the array form, so in [[]] the
  // inner list is read as its name. Sample has 13 fields, so a 14th entry is too many, yet a bad
  // entry before it is reported first.
  const BadRecord cases[] = {
      {R"({"small": 1.0})", "invalid type: floating point, expected u8"},
      {R"({"big": 1e3})", "invalid type: floating point, expected i64"},
      {R"({"count": 1.5e-7})", "invalid type: floating point, expected u32"},
      {R"({"small": 256})", "invalid value: integer, expected u8"},
      {R"({"count": -1})", "invalid value: integer, expected u32"},
      {R"({"count": 4294967296})", "invalid value: integer, expected u32"},
      {R"({"delta": 2147483648})", "invalid value: integer, expected i32"},
      {R"({"delta": -2147483649})", "invalid value: integer, expected i32"},
      {R"({"big": 9223372036854775808})", "invalid value: integer, expected i64"},
      {R"({"huge": "18"})", "invalid type: string, expected u64"},
      {R"({"on": "yes"})", "invalid type: string, expected a boolean"},
      {R"({"label": false})", "invalid type: boolean, expected a string"},
      {R"({"label": null})", "invalid type: null, expected a string"},
      {R"({"ratio": "0.5"})", "invalid type: string, expected f64"},
      {R"({"tags": {}})", "invalid type: map, expected a sequence"},
      {R"({"tags": ["a", 1]})", "invalid type: integer, expected a string"},
      {R"({"limit": 65536})", "invalid value: integer, expected u16"},
      {R"({"inner": [[]]})", "invalid type: sequence, expected a string"},
      {R"({"inner": "Inner"})", "invalid type: string, expected struct Inner"},
      {R"({"extra": {"level": true}})", "invalid type: boolean, expected u8"},
      // The first bad member in document order decides the text.
      {R"({"on": 1, "small": 256})", "invalid type: integer, expected a boolean"},
      {R"(["x", true, 1, 2, 3, 4, 5, 0.5, [], null, ["n", 1], null, 0, 14])",
       "invalid length 14, expected fewer elements in array"},
      {R"(["x", "not a bool", 1, 2, 3, 4, 5, 0.5, [], null, ["n", 1], null, 0, 14])",
       "invalid type: string, expected a boolean"},
      {R"("Sample")", "invalid type: string, expected struct Sample"},
      {R"({"label": "a", "label": "b"})", "duplicate key in object"},
  };
  for (const BadRecord& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = from_json_text<Sample>(c.text);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.error);
  }
}

TEST(JsonRecord, ObjectFormKeepsDefaultsAndSkipsUnknownKeys) {
  const auto empty = from_json_text<Sample>("{}");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(*empty, Sample{});

  // "Count" differs in case from "count" and is skipped like any unknown key. The integer 2 is
  // accepted for the double ratio.
  const auto read = from_json_text<Sample>(R"({
    "Count": "keys are case-sensitive",
    "unknown": {"on": "not a bool", "deeper": [1, {"x": null}]},
    "count": 9,
    "limit": null,
    "ratio": 2,
    "big": -9223372036854775808,
    "huge": 18446744073709551615,
    "extra": {"name": "e"},
    "raw": {"any": [null, 1.5]}
  })");
  ASSERT_TRUE(read.has_value()) << read.error();
  Sample expected;
  expected.count = 9;
  // An explicit null empties the optional, whereas a missing key would leave its default of 3.
  expected.limit = std::nullopt;
  expected.ratio = 2.0;
  expected.big = INT64_MIN;
  // Has to arrive exact: a detour through double would round 18446744073709551615 up by one.
  expected.huge = UINT64_MAX;
  expected.extra = Inner{"e", 0};
  expected.raw = *parse_strict(R"({"any": [null, 1.5]})");
  EXPECT_EQ(*read, expected);
}

// Depth 3 gives [[[]]].
std::string deep_array(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Depth 2 gives {"a":{"a":1}}.
std::string deep_object(size_t depth) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += R"({"a":)";
  return text + "1" + std::string(depth, '}');
}

TEST(JsonRecord, SkipsUnknownMembersWhateverTheyHold) {
  // Far deeper than the 200 levels at which a known member is refused, so this passes only if the
  // nesting limit does not apply to skipped members.
  const std::string deep = deep_array(100'000);
  // Unknown members are tried at the top level, inside inner, and inside an Inner reached through
  // the array form, where count is the fourth entry. The text with "x" twice also repeats "y"
  // within it: duplicate keys are let through where nothing is kept.
  const std::string texts[] = {
      R"({"unknown": )" + deep + R"(, "count": 9})",
      R"({"unknown": )" + deep_object(100'000) + R"(, "count": 9})",
      R"({"inner": {"later": )" + deep + R"(}, "count": 9})",
      R"({"x": 1, "x": {"y": 1, "y": )" + deep + R"(}, "count": 9})",
      R"(["none", false, 0, 9, 0, 0, 0, 0.5, [], 3, {"z": )" + deep + "}]",
  };
  for (const std::string& text : texts) {
    // The texts run to 200,000 characters and more, so a failure shows only the start.
    SCOPED_TRACE(text.substr(0, 40));
    const auto read = from_json_text<Sample>(text);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->count, 9u);
    EXPECT_EQ(read->inner, Inner{});
  }
  // Skipped members are kept nowhere, so nothing later walks their depth.
  const auto parsed = parse_strict(texts[0], json_shape<Sample>());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(dump_compact(*parsed), R"({"count":9})");
  // The shape reaches through the list into its elements and on into inner, which is known and
  // stays as an empty object once its unknown member is dropped.
  const auto listed = parse_strict("[" + texts[2] + "]", json_shape<std::vector<Sample>>());
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(dump_compact(*listed), R"([{"inner":{},"count":9}])");
}

TEST(JsonRecord, KnownMembersKeepEveryCheck) {
  // Known members keep the nesting limit and the duplicate check, even raw, which takes any JSON
  // value. Skipped members are still held to valid syntax and UTF-8. The byte in the error counts
  // from one: the stray ] has offset 15 and is reported as 16, the \xFF has offset 13 and is
  // reported as 14.
  const BadRecord cases[] = {
      {R"({"tags": )" + deep_array(200) + "}", "JSON nested too deeply"},
      {R"({"raw": )" + deep_array(200) + "}", "JSON nested too deeply"},
      {R"({"inner": {"name": "a", "name": "b"}})", "duplicate key in object"},
      {R"({"unknown": [1,], "count": 9})", "invalid JSON at byte 16"},
      {"{\"unknown\": \"\xFF\", \"count\": 9}", "invalid JSON at byte 14"},
  };
  for (const BadRecord& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    const auto read = from_json_text<Sample>(c.text);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.error);
  }
}

// Integers built in code are signed JSON integers even when not negative.
TEST(JsonRecord, ReadsValuesBuiltInCode) {
  const auto read = from_json<Sample>({{"small", 5}, {"count", 9}, {"delta", -1}});
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->small, 5);
  EXPECT_EQ(read->count, 9u);
  EXPECT_EQ(read->delta, -1);
  // A negative number fails by its value, not its type, just as -1 does when read from text.
  EXPECT_EQ(from_json<Sample>({{"small", -5}}).error(), "invalid value: integer, expected u8");
}

TEST(JsonRecord, ArrayFormFillsFieldsInOrder) {
  // Too few entries are no error: the fields past the end keep their defaults, here everything
  // after on.
  const auto shorter = from_json_text<Sample>(R"(["x", true])");
  ASSERT_TRUE(shorter.has_value()) << shorter.error();
  Sample expected;
  expected.label = "x";
  expected.on = true;
  EXPECT_EQ(*shorter, expected);

  // Gives all 13 positions. The nested structs use the array form too, and ["e"] is a short one,
  // so its level stays 0. The null in tenth place empties limit.
  const auto full = from_json_text<Sample>(
      R"(["x", true, 1, 2, -3, 4, 5, 0.25, ["t"], null, ["n", 6], ["e"], "raw"])");
  ASSERT_TRUE(full.has_value()) << full.error();
  const Sample all{.label = "x",
                   .on = true,
                   .small = 1,
                   .count = 2,
                   .delta = -3,
                   .big = 4,
                   .huge = 5,
                   .ratio = 0.25,
                   .tags = {"t"},
                   .limit = std::nullopt,
                   .inner = {"n", 6},
                   .extra = Inner{"e", 0},
                   .raw = "raw"};
  EXPECT_EQ(*full, all);
}

TEST(JsonRecord, RoundTripsThroughPrettyText) {
  // Most numbers sit at an end of their range, and the label holds a two-byte character, a newline
  // and quotes, so a lost digit or a missed escape makes the comparison fail.
  const Sample original{.label = "caf\xC3\xA9\n\"q\"",
                        .on = true,
                        .small = 255,
                        .count = UINT32_MAX,
                        .delta = INT32_MIN,
                        .big = INT64_MAX,
                        .huge = UINT64_MAX,
                        .ratio = -1.25e-7,
                        .tags = {"a", ""},
                        .limit = 65535,
                        .inner = {"in", 3},
                        .extra = Inner{"ex", 4},
                        .raw = {{"k", {1, "v"}}}};
  const std::string text = dump_pretty(to_json(original));
  const auto read = from_json_text<Sample>(text);
  ASSERT_TRUE(read.has_value()) << read.error() << "\n" << text;
  EXPECT_EQ(*read, original);
}

TEST(JsonRecord, WritesFieldsInOrder) {
  Sample sample;
  sample.tags = {"a"};
  // An empty optional and an unset raw value are written as null, not left out. Reading null into
  // limit gives an empty optional, so writing it this way keeps its default from coming back.
  EXPECT_EQ(dump_pretty(to_json(sample)),
            "{\n"
            "  \"label\": \"none\",\n"
            "  \"on\": false,\n"
            "  \"small\": 0,\n"
            "  \"count\": 7,\n"
            "  \"delta\": 0,\n"
            "  \"big\": 0,\n"
            "  \"huge\": 0,\n"
            "  \"ratio\": 0.5,\n"
            "  \"tags\": [\n"
            "    \"a\"\n"
            "  ],\n"
            "  \"limit\": 3,\n"
            "  \"inner\": {\n"
            "    \"name\": \"\",\n"
            "    \"level\": 0\n"
            "  },\n"
            "  \"extra\": null,\n"
            "  \"raw\": null\n"
            "}");
}

}  // namespace
}  // namespace hv
