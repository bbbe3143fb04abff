/*
 * Builds small command tables, hands each one to a dispatcher and compares the replies with what
 * its commands should answer. A call goes in through dispatch, which gives the reply back to the
 * calling thread, or through call, which hands it to a function and may return before that
 * function has run. Tests that use call therefore wait on latches, promises or futures before they
 * read results. State that command bodies capture by reference is declared before the dispatcher,
 * so it is destroyed after it.
 */
#include "lib/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/reply_printer.h"

namespace hv {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

Reply ok(std::string json) { return Reply::json(std::move(json)); }
Reply err(std::string text) { return Reply::error(std::move(text)); }

// Commands that echo what they read, so a transcript shows the argument reader at work.
CommandTable echo_table() {
  CommandTable table;
  table.add_sync("pick", [](Args& args) {
    std::optional<std::string> start = args.optional_text("start");
    std::string title = args.text("title");
    bool on = args.flag("on");
    // A bad argument does not end the body by itself, so the reads above all run and the refusal
    // is looked at once, before the values are used.
    if (args.refused()) return Reply::error(*args.refused());
    return Reply::value(
        Json{{"start", start ? Json(*start) : Json()}, {"title", title}, {"on", on}});
  });
  table.add_async("later", [](Args& args) -> std::variant<Reply, AsyncBody> {
    std::string text = args.text("text");
    if (args.refused()) return Reply::error(*args.refused());
    // The first stage can answer at once with a Reply or hand back a body to run later. That body
    // takes its own copy of the text, since the local is gone by then.
    return [text] { return Reply::value(text); };
  });
  table.add_sync("none", [](Args&) { return Reply::null(); });
  return table;
}

// One step of the transcript: a command name, its raw argument text and the exact reply expected.
struct Row {
  std::string name;
  std::string args;
  Reply reply;
};

TEST(Dispatcher, TranscriptOfRoutingAndArgumentReading) {
  Dispatcher dispatcher(echo_table());
  // Names match exactly, so the trailing blank in "pick " shows up as two blanks in the error. For
  // `start` a missing key and null both read as no value, while a required text tells them apart:
  // missing gives "missing required key", null gives "invalid type: null". Unknown keys are
  // ignored, and "none", which reads nothing, also takes an empty argument text.
  const std::vector<Row> rows = {
      {"pick", R"({"title": "T", "on": true})", ok(R"({"start":null,"title":"T","on":true})")},
      {"pick", R"({"start": null, "title": "T", "on": false})",
       ok(R"({"start":null,"title":"T","on":false})")},
      {"pick", R"({"start": "C:\\", "title": "T", "on": false, "extra": 1})",
       ok(R"({"start":"C:\\","title":"T","on":false})")},
      {"Pick", "{}", err("Command Pick not found")},
      {"pick ", "{}", err("Command pick  not found")},
      {"overview", "{}", err("Command overview not found")},
      {"pick", R"({"on": true})",
       err("invalid args `title` for command `pick`: command pick missing required key title")},
      // The first bad argument in the command's order is the one named.
      {"pick", R"({"start": 7, "title": null})",
       err("invalid args `start` for command `pick`: invalid type: integer, expected a string")},
      {"pick", R"({"title": "T", "on": "true"})",
       err("invalid args `on` for command `pick`: invalid type: string, expected a boolean")},
      {"pick", R"({"title": "secret-words", "on": 1})",
       err("invalid args `on` for command `pick`: invalid type: integer, expected a boolean")},
      {"pick", R"({"title": ["secret-words"], "on": true})",
       err("invalid args `title` for command `pick`: invalid type: sequence, expected a string")},
      {"later", R"({"text": "hi"})", ok(R"("hi")")},
      {"later", R"({"text": null})",
       err("invalid args `text` for command `later`: invalid type: null, expected a string")},
      {"none", "", ok("null")},
      {"none", R"({"anything": "goes"})", ok("null")},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(dispatcher.dispatch(row.name, row.args), row.reply) << row.name << " " << row.args;
  }
}

TEST(Dispatcher, AnArgumentTextTheStrictReaderRefusesNeverReachesTheCommand) {
  std::atomic<int> runs{0};
  CommandTable table;
  table.add_sync("count", [&](Args&) {
    ++runs;
    return Reply::null();
  });
  Dispatcher dispatcher(std::move(table));
  // A repeated key, two top-level values that are not objects, and a trailing comma. Three of them
  // carry the word "secret" so that the check below can show the error does not quote the caller's
  // values.
  for (const char* args :
       {R"({"a": "secret", "a": "secret"})", R"(["secret"])", "null", R"({"a": "secret",})"}) {
    Reply reply = dispatcher.dispatch("count", args);
    EXPECT_FALSE(reply.ok) << args;
    EXPECT_TRUE(reply.text.starts_with("invalid args for command `count`: ")) << reply.text;
    EXPECT_EQ(reply.text.find("secret"), std::string::npos) << reply.text;
  }
  EXPECT_EQ(runs, 0);
  // The top-level type is reported as a sequence where a map was expected, without naming an
  // argument, since no argument was read.
  EXPECT_EQ(dispatcher.dispatch("count", R"(["x"])").text,
            "invalid args for command `count`: invalid type: sequence, expected a map");
}

TEST(Dispatcher, ABodyThatThrowsStillGetsExactlyOneReply) {
  CommandTable table;
  auto boom = [](Args&) -> Reply { throw std::runtime_error("boom"); };
  table.add_sync("sync_plain", boom);
  // The extra value is the reply given when the command throws: this one answers [] as a success,
  // while sync_plain, registered without one, answers an error carrying the exception's message.
  table.add_sync("sync_list", boom, Json::array());
  table.add_async("async_plain", [](Args&) -> std::variant<Reply, AsyncBody> {
    return []() -> Reply { throw std::runtime_error("body boom"); };
  });
  // The int thrown here is not a std::exception, and the fallback value must still be the reply.
  table.add_async(
      "async_value",
      [](Args&) -> std::variant<Reply, AsyncBody> { return []() -> Reply { throw 42; }; },
      Json{{"bytes", 0}, {"files", 0}});
  // This one throws in the first stage, before there is a body to run, and its fallback applies
  // just the same.
  table.add_async(
      "async_wrapper_throws",
      [](Args&) -> std::variant<Reply, AsyncBody> { throw std::runtime_error("early"); },
      Json(false));
  // With neither a fallback nor a std::exception there is no message to show, so the error has to
  // end right after "failed".
  table.add_async("async_unnamed_fault", [](Args&) -> std::variant<Reply, AsyncBody> {
    return []() -> Reply { throw 42; };
  });
  Dispatcher dispatcher(std::move(table));

  EXPECT_EQ(dispatcher.dispatch("sync_plain"),
            err(R"(command sync_plain failed with message "boom")"));
  EXPECT_EQ(dispatcher.dispatch("sync_list"), ok("[]"));
  EXPECT_EQ(dispatcher.dispatch("async_value"), ok(R"({"bytes":0,"files":0})"));
  EXPECT_EQ(dispatcher.dispatch("async_wrapper_throws"), ok("false"));

  Reply plain = dispatcher.dispatch("async_plain");
  EXPECT_FALSE(plain.ok);
  // Only the two ends of the text are compared; what stands between "task " and the command name
  // is left open.
  EXPECT_TRUE(plain.text.starts_with("task ")) << plain.text;
  EXPECT_TRUE(plain.text.ends_with(R"( (async_plain) failed with message "body boom")"))
      << plain.text;
  Reply unnamed = dispatcher.dispatch("async_unnamed_fault");
  EXPECT_FALSE(unnamed.ok);
  EXPECT_TRUE(unnamed.text.ends_with(" (async_unnamed_fault) failed")) << unnamed.text;

  // One reply each, and no second one later.
  std::atomic<int> replies{0};
  std::latch all(3);
  for (const char* name : {"async_plain", "sync_plain", "async_wrapper_throws"}) {
    dispatcher.call(name, "{}", [&](Reply) {
      // Counting a latch below zero is undefined, so a fourth reply would raise the counter but
      // leave the latch alone.
      if (++replies <= 3) all.count_down();
    });
  }
  all.wait();
  // The latch opens at the third reply; the pause gives a surplus one time to reach the counter.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(replies, 3);
}

TEST(Dispatcher, SyncCommandsRunOneAtATimeInArrivalOrder) {
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  CommandTable table;
  table.add_sync("step", [&](Args& args) {
    // A value above 1 means a second command entered before the first one left. The sleep that
    // follows widens the window in which an overlap would show.
    if (++inside > 1) overlapped = true;
    std::this_thread::sleep_for(1ms);
    {
      // The lock keeps the vector intact even if the commands did overlap, so a failure shows as a
      // wrong result and not as a crash.
      std::lock_guard lock(mu);
      order.push_back(static_cast<int>(args.value("n").get<int64_t>()));
    }
    --inside;
    return Reply::null();
  });
  Dispatcher dispatcher(std::move(table));
  std::latch all_replied(20);
  for (int n = 0; n < 20; ++n) {
    // One thread makes all the calls, so the arrival order is exactly 0 to 19.
    dispatcher.call("step", R"({"n": )" + std::to_string(n) + "}",
                    [&](Reply) { all_replied.count_down(); });
  }
  all_replied.wait();
  EXPECT_FALSE(overlapped);
  std::vector<int> expected(20);
  for (int n = 0; n < 20; ++n) expected[n] = n;
  // Read without the lock: each reply comes after its command's push, and the latch has seen all
  // 20 replies.
  EXPECT_EQ(order, expected);
}

TEST(Dispatcher, ARefusedReplyFunctionDoesNotStopTheDispatcher) {
  Dispatcher dispatcher(echo_table());
  // One throwing reply function follows a sync command and one an async command, and the second
  // throws something that is not a std::exception. The two dispatches after them show that both
  // routes still answer.
  dispatcher.call("none", "", [](Reply) { throw std::runtime_error("transport gone"); });
  dispatcher.call("later", R"({"text": "x"})", [](Reply) { throw 1; });
  EXPECT_EQ(dispatcher.dispatch("none"), ok("null"));
  EXPECT_EQ(dispatcher.dispatch("later", R"({"text": "y"})"), ok(R"("y")"));
}

// A call whose sender gave up while an ordered command ahead of it still ran is never run;
// one already under way is not withdrawn and answers as usual.
TEST(Dispatcher, ACallWithdrawnBeforeItsTurnNeverRuns) {
  std::promise<void> let_go;
  std::shared_future<void> released = let_go.get_future().share();
  std::latch blocking(1);
  std::atomic<int> counted{0};
  CommandTable table;
  table.add_sync("block", [&](Args&) {
    blocking.count_down();
    released.wait();
    return Reply::null();
  });
  table.add_sync("count", [&](Args&) {
    ++counted;
    return Reply::null();
  });
  Dispatcher dispatcher(std::move(table));

  auto blocker = std::make_shared<CallTurn>();
  std::promise<Reply> blocker_reply;
  dispatcher.call(
      "block", "", [&](Reply r) { blocker_reply.set_value(std::move(r)); }, blocker);
  // Returns only once the body of "block" is running, so the call has surely begun and can no
  // longer be withdrawn.
  blocking.wait();
  EXPECT_TRUE(blocker->begun());
  EXPECT_FALSE(blocker->withdraw());

  auto queued = std::make_shared<CallTurn>();
  std::atomic<bool> queued_replied{false};
  dispatcher.call(
      "count", "", [&](Reply) { queued_replied = true; }, queued);
  // This has to come before let_go: while "block" holds the ordered thread, the queued call cannot
  // have begun, so withdrawing it must succeed.
  EXPECT_TRUE(queued->withdraw());
  let_go.set_value();

  EXPECT_EQ(blocker_reply.get_future().get(), ok("null"));
  // Sequenced behind the withdrawn call on the ordered thread.
  EXPECT_EQ(dispatcher.dispatch("count"), ok("null"));
  // The one run belongs to the dispatch just above; the withdrawn call would have made it 2.
  EXPECT_EQ(counted, 1);
  EXPECT_FALSE(queued_replied);
  EXPECT_FALSE(queued->begun());
}

// Bodies of one command that hang (on a volume that stopped answering) take a few workers, and a
// few more calls of it wait their turn without one; the rest are refused at once, and other
// commands run meanwhile. The waiting calls run as the held ones end.
TEST(Dispatcher, OneCommandRunsAFewBodiesAtOnceAFewMoreWaitAndTheRestAreRefused) {
  std::mutex mu;
  std::condition_variable changed;
  bool released = false;
  std::vector<int> started;
  CommandTable table;
  table.add_async("hold", [&](Args& args) -> std::variant<Reply, AsyncBody> {
    int n = static_cast<int>(args.value("n").get<int64_t>());
    return [&, n] {
      std::unique_lock lock(mu);
      started.push_back(n);
      // Waiting gives the mutex up, so other bodies can enter and record their number while this
      // one hangs.
      changed.wait(lock, [&] { return released; });
      return Reply::value(n);
    };
  });
  table.add_async("other", [](Args&) -> std::variant<Reply, AsyncBody> {
    return [] { return Reply::null(); };
  });
  // Before the dispatcher, whose workers answer into them until it is gone.
  constexpr int kHeld = Dispatcher::kBodiesAtOnce + Dispatcher::kCallsWaiting;
  // Five calls more than can run or wait, so exactly the numbers from kHeld on are to be refused.
  constexpr int kCalls = kHeld + 5;
  // Sized once and never grown, because the reply functions keep a reference to the vector and set
  // its elements from other threads.
  std::vector<std::promise<Reply>> replies(kCalls);
  std::vector<std::future<Reply>> answers;
  Dispatcher dispatcher(std::move(table));
  auto release = [&] {
    std::lock_guard lock(mu);
    released = true;
    changed.notify_all();
  };
  // Whatever the test finds, the bodies end before the dispatcher goes.
  struct Released {
    std::function<void()> release;
    // A failed ASSERT leaves the test early with bodies still hanging. Locals are destroyed in
    // reverse order, so this releases them before the dispatcher is destroyed. On the normal path
    // it merely sets the flag a second time.
    ~Released() { release(); }
  } on_the_way_out{release};

  for (int n = 0; n < kCalls; ++n) {
    answers.push_back(replies[n].get_future());
    // The number is captured by value, since the loop has moved on by the time a held call
    // answers.
    dispatcher.call("hold", R"({"n": )" + std::to_string(n) + "}",
                    [&replies, n](Reply r) { replies[n].set_value(std::move(r)); });
  }
  for (int n = kHeld; n < kCalls; ++n) {
    ASSERT_EQ(answers[n].wait_for(60s), std::future_status::ready) << n;
    EXPECT_EQ(answers[n].get(), err(kTooBusyText)) << n;
  }
  // The limit counts per command: "hold" is full, yet "other" still gets a worker.
  EXPECT_EQ(dispatcher.dispatch("other"), ok("null"));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(started.size(), Dispatcher::kBodiesAtOnce);
  }
  // A wait of zero only polls: neither the hanging calls nor the waiting ones may have a reply
  // yet.
  for (int n = 0; n < kHeld; ++n) EXPECT_NE(answers[n].wait_for(0s), std::future_status::ready);

  release();
  for (int n = 0; n < kHeld; ++n) EXPECT_EQ(answers[n].get(), ok(std::to_string(n)));
  // Declared after on_the_way_out and so unlocked before its destructor runs, which locks the same
  // mutex.
  std::lock_guard lock(mu);
  EXPECT_EQ(started.size(), static_cast<size_t>(kHeld));
}

}  // namespace
}  // namespace hv
