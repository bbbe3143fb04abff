/*
 * Pins what parse_strict refuses and accepts, and how dump_compact and dump_pretty write a value
 * back. Refusals are compared by their exact error text, so a change of wording or of byte
 * counting breaks these tests. Accepted input is also followed through the parsed value into the
 * compact dump, to show that key order and number kinds survive.
 */
#include "util/strict_json.h"

#include <gtest/gtest.h>

#include <string>

namespace hv {
namespace {

using Json = nlohmann::ordered_json;

struct Refused {
  std::string text;
  std::string error;
};

// Every input carries the same secret so each refusal also shows that errors never echo it.
constexpr const char* kSecret = "s3cret";

TEST(ParseStrict, RefusesWhatTheLenientParserLetsThrough) {
  const std::string s = kSecret;
  // Byte positions count from 1 and name the byte where parsing stopped. In {"p": "s3cret",} the
  // comma is byte 15 and the brace that may not follow it is byte 16. Input that ends too early
  // gives one past its length: 1 for empty text, 5 for four white-space bytes. "01" counts as
  // trailing characters because 0 is already a whole value.
  const Refused cases[] = {
      {"\xEF\xBB\xBF{\"p\": \"" + s + "\"}", "a byte-order mark is not allowed"},
      {"{\"p\": \"" + s + "\", \"p\": \"" + s + "\"}", "duplicate key in object"},
      {"[{\"a\": 1}, {\"b\": {\"p\": \"" + s + "\", \"p\": 2}}]", "duplicate key in object"},
      {"{\"p\": \"" + s + "\",}", "invalid JSON at byte 16"},
      {"[\"" + s + "\",]", "invalid JSON at byte 11"},
      {"{\"p\": \"" + s + "\" /* note */}", "invalid JSON at byte 16"},
      {"// note\n\"" + s + "\"", "invalid JSON at byte 1"},
      {"{\"p\": \"" + s + "\"} " + s, "trailing characters after the JSON value"},
      {"\"" + s + "\"\"" + s + "\"", "trailing characters after the JSON value"},
      {"{\"p\": \"" + s + "\tx\"}", "invalid JSON at byte 14"},
      {"{\"p\": \"" + s + "\xC3\x28\"}", "invalid JSON at byte 15"},
      {"[\"" + s + "\", \"\\ud800\"]", "invalid JSON at byte 19"},
      {"01", "trailing characters after the JSON value"},
      {"1e400", "invalid JSON at byte 5"},
      {"", "invalid JSON at byte 1"},
      {" \r\n\t", "invalid JSON at byte 5"},
      {std::string(129, '[') + std::string(129, ']'), "JSON nested too deeply"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_strict(c.text);
    // An ASSERT, so that error() is not read from a result that holds a value.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
    EXPECT_EQ(parsed.error().find(kSecret), std::string::npos);
  }
}

TEST(ParseStrict, AcceptsOneValueInWhiteSpace) {
  // The 128 nested arrays here and the 129 in the refused cases fix the depth limit from both
  // sides.
  const std::string accepted[] = {
      " \t\r\n{\"b\": [1, -2, 3.5, 1e2, true, false, null, \"\xC3\xA9\\u00e9\"], \"a\": {}}\r\n",
      "0",
      "\"\"",
      std::string(128, '[') + std::string(128, ']'),
      // The same key in sibling and nested objects is not a repeat.
      R"({"a": {"a": 1}, "b": {"a": 2}, "c": [{"a": 3}, {"a": 4}]})",
  };
  for (const std::string& text : accepted) {
    SCOPED_TRACE(text);
    // The streamed part runs only when the check fails, so the second parse asks for error() just
    // when there is one.
    EXPECT_TRUE(parse_strict(text).has_value()) << parse_strict(text).error();
  }
}

TEST(ParseStrict, KeepsKeyOrderAndNumberKinds) {
  const auto parsed =
      parse_strict(R"({"z": 1, "a": -2, "m": 1.0, "e": 1e2, "u": 18446744073709551615})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  const Json& v = *parsed;
  // Numbers keep their kind but not their spelling: 1e2 is a float and comes back as 100.0, while
  // 1.0 does not shrink to 1.
  EXPECT_EQ(dump_compact(v), R"({"z":1,"a":-2,"m":1.0,"e":100.0,"u":18446744073709551615})");
  EXPECT_TRUE(v["z"].is_number_unsigned());
  EXPECT_TRUE(v["a"].is_number_integer());
  // is_number_integer is also true for unsigned values, so the sign needs this second check. The
  // value of "u" is the largest 64-bit unsigned number and would not fit a signed one.
  EXPECT_FALSE(v["a"].is_number_unsigned());
  EXPECT_TRUE(v["m"].is_number_float());
  EXPECT_TRUE(v["e"].is_number_float());
  EXPECT_EQ(v["u"].get<std::uint64_t>(), 18446744073709551615u);
}

TEST(Dump, PrettyAndCompactShareTheStringRules) {
  Json v = Json::object();
  v["empty list"] = Json::array();
  v["empty map"] = Json::object();
  v["list"] = {1, "two"};
  v["text"] = std::string("caf\xC3\xA9 \x01\x1F\b\f\n\r\t\"\\/");
  // An invalid byte is written as U+FFFD, where the library's default dump would throw.
  v["bad"] = std::string("a\xFFz");
  EXPECT_EQ(dump_pretty(v),
            "{\n"
            "  \"empty list\": [],\n"
            "  \"empty map\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    \"two\"\n"
            "  ],\n"
            "  \"text\": \"caf\xC3\xA9 \\u0001\\u001f\\b\\f\\n\\r\\t\\\"\\\\/\",\n"
            "  \"bad\": \"a\xEF\xBF\xBDz\"\n"
            "}");
  EXPECT_EQ(dump_compact(v),
            "{\"empty list\":[],\"empty map\":{},\"list\":[1,\"two\"],"
            "\"text\":\"caf\xC3\xA9 \\u0001\\u001f\\b\\f\\n\\r\\t\\\"\\\\/\","
            "\"bad\":\"a\xEF\xBF\xBDz\"}");
}

}  // namespace
}  // namespace hv
