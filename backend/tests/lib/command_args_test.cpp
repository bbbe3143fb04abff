/*
 * Tests the binding of a command's JSON arguments to a plain struct, and the command forms that
 * rely on it. A struct lists its members in a kArgs tuple, read_args fills them from the parsed
 * text, and the first argument that does not fit becomes the refusal text. The second half
 * registers sync, worker and async commands on one table and sends calls through a Dispatcher,
 * with a shared counter showing whether a body ran.
 */
#include "lib/command_args.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "lib/reply_printer.h"
#include "util/strict_json.h"

namespace hv {
namespace {

using Json = nlohmann::ordered_json;

// The type check comes first because get would throw on a null or a string. A negative number
// parses as signed, so it is refused too. The range is checked at 64 bits before narrowing:
// 4294967297 cut to 32 bits would pass as 1.
Result<uint32_t> read_count(const Json& value) {
  if (!value.is_number_unsigned() || value.get<uint64_t>() > 9) return fail("expected 0 to 9");
  return value.get<uint32_t>();
}

// One member for each kind of argument: required text, optional text, flag, number with its own
// reader, and password. The order of kArgs decides which bad argument is reported.
struct AllArgs {
  std::string path;
  std::optional<std::string> into;
  bool on = false;
  uint32_t count = 0;
  SecretText password;
  static constexpr auto kArgs = std::make_tuple(
      arg("path", &AllArgs::path), arg("into", &AllArgs::into), arg("on", &AllArgs::on),
      arg("count", &AllArgs::count, read_count), arg("password", &AllArgs::password));
};

// What the binder made of the arguments: the refusal, or the values it read.
std::string bound(std::string_view text) {
  // The parse result is dereferenced unchecked, so the rows must hold valid JSON.
  Args args("t", *parse_strict(text));
  AllArgs out;
  if (!read_args(args, out)) return *args.refused();
  // An absent into prints as null, so a row cannot tell a missing key from an explicit null.
  return dump_compact(Json{{"path", out.path},
                           {"into", out.into ? Json(*out.into) : Json()},
                           {"on", out.on},
                           {"count", out.count},
                           {"password", out.password.text()}});
}

// The refusal rows often hold two faults to pin the order: {"path": 7, "on": "x"} complains of
// path and says nothing of on.
TEST(CommandArgs, ReadsEachArgumentInOrderAndRefusesTheFirstBadOne) {
  struct Row {
    const char* args;
    const char* bound;
  };
  const std::vector<Row> rows = {
      {R"({"path": "C:\\A", "into": "D:\\", "on": true, "count": 3, "password": "pw"})",
       R"({"path":"C:\\A","into":"D:\\","on":true,"count":3,"password":"pw"})"},
      // An optional text may be absent or null; keys no argument names are ignored.
      {R"({"path": "p", "on": false, "count": 0, "password": "", "extra": [1]})",
       R"({"path":"p","into":null,"on":false,"count":0,"password":""})"},
      {R"({"path": "p", "into": null, "on": false, "count": 0, "password": ""})",
       R"({"path":"p","into":null,"on":false,"count":0,"password":""})"},
      {R"({})", "invalid args `path` for command `t`: command t missing required key path"},
      {R"({"path": 7, "on": "x"})",
       "invalid args `path` for command `t`: invalid type: integer, expected a string"},
      {R"({"path": "p", "into": false, "on": "x"})",
       "invalid args `into` for command `t`: invalid type: boolean, expected a string"},
      {R"({"path": "p", "on": "true", "count": 1})",
       "invalid args `on` for command `t`: invalid type: string, expected a boolean"},
      // A read argument is refused by its reader only when those before it were good.
      {R"({"path": "p", "count": 10})",
       "invalid args `on` for command `t`: command t missing required key on"},
      {R"({"path": "p", "on": true, "count": 10})",
       "invalid args `count` for command `t`: expected 0 to 9"},
      {R"({"path": "p", "on": true, "count": null})",
       "invalid args `count` for command `t`: expected 0 to 9"},
      {R"({"path": "p", "on": true, "password": "pw"})",
       "invalid args `count` for command `t`: command t missing required key count"},
      {R"({"path": "p", "on": true, "count": 1, "password": 5})",
       "invalid args `password` for command `t`: invalid type: integer, expected a string"},
  };
  for (const Row& row : rows) EXPECT_EQ(bound(row.args), row.bound) << row.args;
}

struct TextArgs {
  std::string text;
  static constexpr auto kArgs = std::make_tuple(arg("text", &TextArgs::text));
};

TEST(CommandArgs, EveryCommandFormRunsItsBodyOnlyWithItsArgumentsRead) {
  // Atomic, so a body may count from whichever thread it runs on. Declared before the dispatcher,
  // so it outlives the lambdas that hold a reference to it.
  std::atomic<int> runs{0};
  CommandTable table;
  table.add_sync("sync", sync_command<TextArgs>([&](TextArgs& args) {
                   ++runs;
                   return Reply::value(args.text);
                 }));
  table.add_sync("sync_none", sync_command([&] {
                   ++runs;
                   return Reply::null();
                 }));
  table.add_async("worker", worker_command<TextArgs>([&](TextArgs& args) {
                    ++runs;
                    return Reply::value(args.text);
                  }));
  table.add_async("worker_none", worker_command([&] {
                    ++runs;
                    return Reply::null();
                  }));
  // Answers at once for "now", else hands the text to a body.
  table.add_async("start", async_command<TextArgs>([&](TextArgs args) -> Started {
                    if (args.text == "now") return Reply::value("at once");
                    // The text is moved into the body because args is gone once this lambda
                    // returns. The count goes up inside the body, so the "now" answer leaves it
                    // alone.
                    return [&runs, text = std::move(args.text)] {
                      ++runs;
                      return Reply::value(text);
                    };
                  }));
  Dispatcher dispatcher(std::move(table));

  for (const char* name : {"sync", "worker", "start"}) {
    EXPECT_EQ(dispatcher.dispatch(name, R"({"text": 1})"),
              Reply::error("invalid args `text` for command `" + std::string(name) +
                           "`: invalid type: integer, expected a string"));
    EXPECT_EQ(dispatcher.dispatch(name, "{}"),
              Reply::error("invalid args `text` for command `" + std::string(name) + "`: command " +
                           name + " missing required key text"));
  }
  // Six refused calls, two for each of three commands, and no body has run.
  EXPECT_EQ(runs, 0);

  EXPECT_EQ(dispatcher.dispatch("start", R"({"text": "now"})"), Reply::value("at once"));
  EXPECT_EQ(runs, 0);
  for (const char* name : {"sync", "worker", "start"}) {
    EXPECT_EQ(dispatcher.dispatch(name, R"({"text": "hi", "more": 1})"), Reply::value("hi"));
  }
  // These commands declare no arguments, so the number that TextArgs refuses above goes unread
  // here.
  for (const char* name : {"sync_none", "worker_none"}) {
    EXPECT_EQ(dispatcher.dispatch(name, R"({"text": 1})"), Reply::null());
  }
  // Three bodies that echoed "hi" and two without arguments.
  EXPECT_EQ(runs, 5);
}

}  // namespace
}  // namespace hv
