#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/commands.h"
#include "shell/bridge.h"
#include "shell/bridge_fixture.h"
#include "shell/channels.h"
#include "shell/gated_server.h"
#include "testing/temp_pc.h"

namespace hv {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::BridgeTest;
using testing::kPatience;
using testing::RawConnection;
using SteadyClock = std::chrono::steady_clock;

// Reads the page's event stream on a thread of its own and keeps every message, as a
// reconnecting browser would: with `last_seen`, it says which message it saw last.
class EventReader {
 public:
  EventReader(int port, std::string cookie, std::string channel, uint64_t last_seen = 0)
      : thread_([this, port, cookie, channel, last_seen] {
          httplib::Client c("127.0.0.1", port);
          httplib::Headers headers = {{"Cookie", cookie}};
          if (last_seen) headers.emplace("Last-Event-ID", std::to_string(last_seen));
          c.Get("/events?channel=" + channel, headers, [this](const char* data, size_t size) {
            std::lock_guard lock(mu_);
            text_.append(data, size);
            return !stop_;
          });
        }) {}
  ~EventReader() {
    stop_ = true;
    thread_.join();
  }

  // The data lines received so far.
  std::vector<json> messages() {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (size_t at = 0; (at = text_.find("data: ", at)) != std::string::npos;) {
      size_t end = text_.find("\n\n", at);
      out.push_back(json::parse(text_.substr(at + 6, end - at - 6)));
      at = end;
    }
    return out;
  }

  std::vector<json> wait_for(size_t count) {
    for (auto end = SteadyClock::now() + kPatience; SteadyClock::now() < end;) {
      if (std::vector<json> got = messages(); got.size() >= count) return got;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return messages();
  }

  // The number of the last message received; 0 before any.
  uint64_t last_seen() {
    std::lock_guard lock(mu_);
    size_t at = text_.rfind("id: ");
    return at == std::string::npos ? 0 : std::stoull(text_.substr(at + 4));
  }

 private:
  std::mutex mu_;
  std::string text_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(BridgeTest, ChannelRepliesByIdAndSlowCallsHoldNothingUp) {
  std::string cookie = launch();
  httplib::Headers session = {{"Cookie", cookie}};
  auto post = [&](const std::string& body) {
    auto res = client().Post("/call", session, body, "application/json");
    return res ? res->status : 0;
  };
  // Replies made before the stream opens wait for it.
  EXPECT_EQ(post(R"({"channel":"p1","id":1,"name":"no_such"})"), 202);
  EventReader events(port_, cookie, "p1");
  for (int id = 2; id <= 7; ++id) {
    EXPECT_EQ(post(R"({"channel":"p1","id":)" + std::to_string(id) + R"(,"name":"hold"})"), 202);
  }
  // As many as one command may run at once wait together, the others for their turn, and
  // job_status is answered meanwhile.
  ASSERT_TRUE(holding(Dispatcher::kBodiesAtOnce));
  EXPECT_EQ(post(R"({"channel":"p1","id":8,"name":"job_status","args":{}})"), 202);
  std::vector<json> first = events.wait_for(2);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], json::parse(R"({"id":1,"error":"Command no_such not found"})"));
  EXPECT_EQ(first[1]["id"], 8);
  EXPECT_EQ(first[1]["ok"]["job"]["running"], false);

  release_holds();
  std::vector<json> all = events.wait_for(8);
  ASSERT_EQ(all.size(), 8u);
  for (size_t i = 2; i < 8; ++i) EXPECT_EQ(all[i]["ok"], "held");

  for (const char* bad : {"", "[]", R"({"channel":"p1","name":"job_status"})",
                          R"({"channel":"../x","id":9,"name":"job_status"})",
                          R"({"channel":"p1","id":-1,"name":"job_status"})",
                          R"({"channel":"p1","id":9,"id":10,"name":"job_status"})"}) {
    EXPECT_EQ(post(bad), 400) << bad;
  }
}

// A stream's client can go away while a reply is on its way to it (a script that reconnects,
// a browser that reopened the stream); the reply then comes on the stream that replaces it,
// which skips what its client said it had seen.
TEST_F(BridgeTest, AReplySentToAStreamWhoseClientHadGoneComesOnTheNextStream) {
  std::string cookie = launch();
  auto post = [&](int id, const std::string& name) {
    auto res = client().Post(
        "/call", {{"Cookie", cookie}},
        json{{"channel", "r"}, {"id", id}, {"name", name}, {"args", json::object()}}.dump(),
        "application/json");
    return res ? res->status : 0;
  };
  uint64_t seen = 0;
  {
    EventReader first(port_, cookie, "r");
    ASSERT_EQ(post(1, "count"), 202);
    ASSERT_EQ(first.wait_for(1).size(), 1u);
    seen = first.last_seen();
  }
  {
    // Its stream is under way, waiting for the channel's next reply, when the client goes.
    RawConnection gone(port_);
    ASSERT_TRUE(gone.send_all(
        head("GET /events?channel=r",
             "Cookie: " + cookie + "\r\nLast-Event-ID: " + std::to_string(seen) + "\r\n")));
    ASSERT_NE(gone.answer_head().find("text/event-stream"), std::string::npos);
  }
  ASSERT_EQ(post(2, "count"), 202);
  EventReader next(port_, cookie, "r", seen);
  EXPECT_EQ(next.wait_for(1), std::vector<json>{json::parse(R"({"id":2,"ok":null})")});
  EXPECT_EQ(counted_, 2);
}

// Calls that wait their turn only a little, and answer only a tenth of a second.
class BoundedBridgeTest : public BridgeTest {
 protected:
  BoundedBridgeTest()
      : BridgeTest({}, ReplyLimits{.turn = seconds(5), .answer = milliseconds(100)}) {}
};

// A volume that hangs holds up a worker's call (its body stuck in the kernel) and the ordered
// commands queued behind one stuck on the ordered thread. Each call still gets a reply: those
// that began, that they did not finish in time; those that never got their turn, that they
// were not done, and these never run.
TEST_F(BoundedBridgeTest, CallsHeldUpByAHungVolumeGetAnErrorReplyAndTheQueuedOnesNeverRun) {
  std::string cookie = launch();
  auto post = [&](int id, const std::string& name) {
    auto res = client().Post(
        "/call", {{"Cookie", cookie}},
        json{{"channel", "h"}, {"id", id}, {"name", name}, {"args", json::object()}}.dump(),
        "application/json");
    return res ? res->status : 0;
  };
  EventReader events(port_, cookie, "h");
  ASSERT_EQ(post(1, "hold"), 202);
  ASSERT_TRUE(holding(1));
  ASSERT_EQ(post(2, "block"), 202);
  ASSERT_TRUE(holding(2));
  ASSERT_EQ(post(3, "count"), 202);
  ASSERT_EQ(post(4, "job_status"), 202);

  std::map<int, json> replies;
  for (const json& message : events.wait_for(4)) {
    EXPECT_TRUE(replies.emplace(message["id"].get<int>(), message).second) << message;
  }
  const std::map<int, json> expected = {
      {1, {{"id", 1}, {"error", Channels::kNoAnswer}}},
      {2, {{"id", 2}, {"error", Channels::kNoAnswer}}},
      {3, {{"id", 3}, {"error", Channels::kNotDone}}},
      {4, {{"id", 4}, {"error", Channels::kNotDone}}},
  };
  EXPECT_EQ(replies, expected);

  release_holds();
  // Runs on the ordered thread after the stuck call and the withdrawn ones.
  EXPECT_TRUE(dispatcher_.dispatch("count").ok);
  EXPECT_EQ(counted_, 1);
  EXPECT_EQ(events.messages().size(), 4u) << "a late reply went out";
}

// Scripts call /invoke/<command> and wait on a thread of the server for the answer. Calls of one
// command whose bodies hang (a volume that stopped answering), more of them than the server has
// threads, hold only the few that run or wait their turn; the rest are refused at once, so
// job_status, pause_job and history still find a thread and answer.
TEST_F(BridgeTest, CallsOfOneHungCommandLeaveTheServerThreadsForTheOthers) {
  std::string cookie = launch();
  const int threads = static_cast<int>(ConnectionLimits{}.workers);
  const int calls = threads + 16;
  // The reply's status and body; 0 when none came within `patience`.
  auto invoke = [&](const std::string& command, const std::string& args,
                    std::chrono::seconds patience = kPatience) {
    httplib::Client c = client();
    c.set_read_timeout(patience);
    auto res = c.Post("/invoke/" + command, {{"Cookie", cookie}}, args, "application/json");
    return res ? std::pair<int, std::string>(res->status, res->body)
               : std::pair<int, std::string>(0, "");
  };
  std::vector<std::future<std::pair<int, std::string>>> holds;
  // Whatever the test finds, the held calls end before their futures are waited for.
  struct Released {
    std::function<void()> release;
    ~Released() { release(); }
  } released{[this] { release_holds(); }};
  for (int i = 0; i < calls; ++i) {
    holds.push_back(std::async(std::launch::async, [&] { return invoke("hold", "{}"); }));
  }
  // Every thread of the server has had a hold call to serve: answered, or holding it now.
  auto served = [&] {
    int count = 0;
    for (auto& hold : holds) count += hold.wait_for(seconds(0)) == std::future_status::ready;
    std::lock_guard lock(hold_mu_);
    return count + holding_;
  };
  for (auto end = SteadyClock::now() + kPatience; served() < threads && SteadyClock::now() < end;) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_GE(served(), threads);
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"job_status", "{}"}, {"pause_job", R"({"on": false})"}, {"history", "{}"}}) {
    // Generous: answered in a moment, but without a thread for it never.
    EXPECT_EQ(invoke(command, args, seconds(10)).first, 200) << command;
  }

  // No more bodies of the command ran at once than the dispatcher lets run.
  ASSERT_TRUE(holding(Dispatcher::kBodiesAtOnce));
  {
    std::lock_guard lock(hold_mu_);
    EXPECT_EQ(holding_, Dispatcher::kBodiesAtOnce);
  }
  release_holds();
  int held = 0;
  for (auto& hold : holds) {
    auto [status, body] = hold.get();
    if (status == 200) {
      ++held;
    } else {
      EXPECT_EQ(status, 422);
      EXPECT_EQ(json::parse(body), json({{"error", kTooBusyText}}));
    }
  }
  // Those that ran and those that waited their turn; on a busy machine a call the server had not
  // yet read when the holds were let go may find a free place and run too.
  EXPECT_GE(held, Dispatcher::kBodiesAtOnce + Dispatcher::kCallsWaiting);
  EXPECT_LT(held, calls) << "no call was refused";
}

}  // namespace
}  // namespace hv
