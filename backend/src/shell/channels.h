// The page's channels: the replies of the calls made on each channel (one per page load), held
// for that page's event streams, and the promise that each call gets exactly one of them.
//
// Every message on a channel carries a number that grows across the whole program. Each stream
// sends every message numbered past what its client has seen (the Last-Event-ID a reconnecting
// event stream sends, else nothing), so a reply written to a stream whose client had just gone
// comes again on the stream that replaces it. A message stays kKeep after a stream first took
// it; one no stream has taken stays as long as its channel.
//
// A call that has not had its turn at the dispatcher within ReplyLimits::turn is withdrawn and
// answered kNotDone; one that began and has not answered within ReplyLimits::answer is answered
// kNoAnswer, and its own reply, should it come later, is dropped.
//
// Every function is thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/dispatcher.h"

namespace hv {

struct ReplyLimits {
  // The ordered commands do short work, so a call waits this long for its turn only behind one
  // that is stuck.
  std::chrono::milliseconds turn{30'000};
  // Room for the slowest work a call legitimately does: a forced data report or the first
  // search of a large backup, a network share slow to connect.
  std::chrono::milliseconds answer{600'000};
};

class Channels {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // How long a message stays after a stream first took it, and how long a channel stays
  // without a stream: a page that reconnects finds its replies, one that went away leaves
  // nothing behind for good.
  static constexpr std::chrono::seconds kKeep{60};
  static constexpr const char* kNotDone = kTooBusyText;
  static constexpr char kNoAnswer[] =
      "This did not finish in time. A drive or network folder may not be answering; try again "
      "in a moment.";

  explicit Channels(ReplyLimits limits, Now now = Clock::now);

  // Waits for the reply of call `id` on `channel`, named `command`, whose turn at the dispatcher
  // is `turn`. `bounded` false: the call waits for the person (a dialog) and has no answer
  // limit. Gives the ticket to answer it with.
  uint64_t expect(const std::string& channel, uint64_t id, const std::string& command,
                  std::shared_ptr<CallTurn> turn, bool bounded);
  // Posts the reply of `ticket`'s call; dropped when the call already had its error reply.
  void answer(uint64_t ticket, const Reply& reply);
  // Gives every overdue call its error reply, by the injected clock.
  void expire_overdue();
  // Calls expire_overdue() at each deadline until stop(); blocks the calling thread.
  void watch();

  // A stream on `channel` opens, or closes.
  void attach(const std::string& channel);
  void detach(const std::string& channel);
  // Waits up to `timeout` for messages after `last_seen` on `channel`, appends them to `out`
  // as event-stream records and moves `last_seen` past them; false once stopping.
  bool take(const std::string& channel, uint64_t& last_seen, std::string& out,
            std::chrono::milliseconds timeout);

  void stop();
  // Blocks until a stream has been open and then none has been for `grace`.
  void wait_until_gone(std::chrono::milliseconds grace);

 private:
  struct Message {
    uint64_t number;
    std::string text;
    std::optional<Clock::time_point> taken;
  };
  struct Channel {
    std::deque<Message> messages;
    int streams = 0;
    Clock::time_point idle_since;
  };
  struct Pending {
    std::string channel;
    uint64_t id;
    std::string command;
    std::shared_ptr<CallTurn> turn;
    Clock::time_point accepted;
    bool bounded;
  };

  Channel& channel_locked(const std::string& channel);
  void post_locked(const std::string& channel, std::string message);
  // True when some call was answered.
  bool expire_locked();
  std::optional<Clock::time_point> next_deadline_locked() const;
  void purge_idle_locked();

  const ReplyLimits limits_;
  const Now now_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Channel> channels_;
  std::map<uint64_t, Pending> pending_;
  uint64_t next_ticket_ = 1;
  uint64_t next_number_ = 1;
  int streams_ = 0;
  bool opened_ = false;
  bool stopping_ = false;
};

}  // namespace hv
