#include "shell/channels.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace hv {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr ReplyLimits kLimits{.turn = seconds(30), .answer = seconds(600)};

// Channels on a clock that moves only when the test moves it.
class ChannelsTest : public ::testing::Test {
 protected:
  // The messages after `last_seen` on `channel`, without waiting; `last_seen` moves past them.
  std::vector<json> take(const std::string& channel, uint64_t& last_seen) {
    std::string out;
    EXPECT_TRUE(channels_.take(channel, last_seen, out, milliseconds(0)));
    std::vector<json> messages;
    for (size_t at = 0; (at = out.find("data: ", at)) != std::string::npos;) {
      size_t end = out.find("\n\n", at);
      messages.push_back(json::parse(out.substr(at + 6, end - at - 6)));
      at = end;
    }
    return messages;
  }

  std::vector<json> take_all(const std::string& channel) {
    uint64_t none = 0;
    return take(channel, none);
  }

  Channels::Clock::time_point now_ = Channels::Clock::now();
  Channels channels_{kLimits, [this] { return now_; }};
};

json error_reply(uint64_t id, const char* text) { return {{"id", id}, {"error", text}}; }

// Each call gets exactly one message: its reply when it comes in time, else the error reply of
// the limit it ran past; a reply that comes after that is dropped.
TEST_F(ChannelsTest, EachCallGetsOneMessageItsReplyOrTheErrorOfTheLimitItRanPast) {
  struct Case {
    std::string what;
    bool begun;
    bool bounded;
    Channels::Clock::duration waited;
    json expired;  // null: still waiting for its reply
    bool withdrawn;
  };
  const std::vector<Case> cases = {
      {"waiting, just inside its turn", false, true, kLimits.turn - milliseconds(1), nullptr,
       false},
      {"waiting past its turn", false, true, kLimits.turn, error_reply(1, Channels::kNotDone),
       true},
      {"begun, past the turn but inside the answer limit", true, true, kLimits.answer / 2, nullptr,
       false},
      {"begun, past the answer limit", true, true, kLimits.answer,
       error_reply(1, Channels::kNoAnswer), false},
      {"a dialog waiting for the person long past it", true, false, kLimits.answer * 10, nullptr,
       false},
      {"a dialog still waiting for its turn", false, false, kLimits.turn,
       error_reply(1, Channels::kNotDone), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string channel = "c" + std::to_string(&c - cases.data());
    auto turn = std::make_shared<CallTurn>();
    if (c.begun) {
      ASSERT_TRUE(turn->begin());
    }
    uint64_t ticket = channels_.expect(channel, 1, "job_status", turn, c.bounded);
    now_ += c.waited;
    channels_.expire_overdue();
    EXPECT_EQ(!c.begun && !turn->begin(), c.withdrawn);

    channels_.answer(ticket, Reply::value("late or not"));
    channels_.expire_overdue();
    now_ += kLimits.answer * 20;
    channels_.expire_overdue();
    json only = c.expired.is_null() ? json{{"id", 1}, {"ok", "late or not"}} : c.expired;
    EXPECT_EQ(take_all(channel), std::vector<json>{only});
  }
}

// A stream sends what its client has not seen; a stream that replaces one whose client went
// away sends it again, and one that says what it saw skips that.
TEST_F(ChannelsTest, AReplacingStreamSendsWhatItsClientHasNotSeen) {
  auto answer = [&](uint64_t id) {
    auto turn = std::make_shared<CallTurn>();
    turn->begin();
    channels_.answer(channels_.expect("p", id, "count", turn, true), Reply::null());
  };
  answer(1);
  answer(2);
  channels_.attach("p");
  uint64_t first_seen = 0;
  ASSERT_EQ(take("p", first_seen).size(), 2u);
  answer(3);
  uint64_t stale = first_seen;
  ASSERT_EQ(take("p", stale).size(), 1u);  // written to a client that had just gone
  channels_.detach("p");

  channels_.attach("p");
  uint64_t reopened = first_seen;
  EXPECT_EQ(take("p", reopened), std::vector<json>{json::parse(R"({"id":3,"ok":null})")});
  EXPECT_EQ(take("p", reopened), std::vector<json>{});
  // A client that says nothing of what it saw gets everything still kept.
  EXPECT_EQ(take_all("p").size(), 3u);

  // Sent messages are kept for a while only; one not yet sent stays while its channel does.
  now_ += Channels::kKeep + seconds(1);
  answer(4);
  EXPECT_EQ(take_all("p"), std::vector<json>{json::parse(R"({"id":4,"ok":null})")});
  channels_.detach("p");
}

TEST_F(ChannelsTest, AChannelWithoutAStreamIsDroppedOnceIdleAndALateReplyStillFindsOne) {
  auto turn = std::make_shared<CallTurn>();
  turn->begin();
  uint64_t ticket = channels_.expect("gone", 1, "data_report", turn, false);
  now_ += Channels::kKeep + seconds(1);
  // Another page's stream opening drops the idle channel with nothing in it.
  channels_.attach("other");
  channels_.answer(ticket, Reply::null());
  EXPECT_EQ(take_all("gone"), std::vector<json>{json::parse(R"({"id":1,"ok":null})")});
  channels_.detach("other");
}

}  // namespace
}  // namespace hv
