/*
 * Holds the calls and their replies under one mutex. expect() files a pending entry under a
 * ticket; whichever of answer() and expire_locked() finds the entry first posts a message and
 * erases it, so a call never gets two. take() turns a channel's queue into event-stream text. The
 * watcher, the streams and wait_until_gone() sleep on one condition variable, so changes are sent
 * with notify_all and each sleeper checks its own condition again. Helpers ending in _locked need
 * the mutex held by the caller.
 */
#include "shell/channels.h"

#include <utility>

#include "util/log.h"
#include "util/strict_json.h"

namespace hv {
namespace {

// A good reply's text goes in as it is, so it must already be JSON; an error's text is plain and
// is encoded first. Id 7 with the text true gives {"id":7,"ok":true}.
std::string channel_message(uint64_t id, const Reply& reply) {
  std::string head = "{\"id\":" + std::to_string(id);
  if (reply.ok) return head + ",\"ok\":" + reply.text + "}";
  return head + ",\"error\":" + dump_compact(reply.text) + "}";
}

}  // namespace

Channels::Channels(ReplyLimits limits, Now now) : limits_(limits), now_(std::move(now)) {}

uint64_t Channels::expect(const std::string& channel, uint64_t id, const std::string& command,
                          std::shared_ptr<CallTurn> turn, bool bounded) {
  uint64_t ticket;
  {
    std::lock_guard lock(mu_);
    purge_idle_locked();
    channel_locked(channel);
    ticket = next_ticket_++;
    pending_.emplace(ticket, Pending{channel, id, command, std::move(turn), now_(), bounded});
  }
  // The watcher's next deadline may now be this call's.
  changed_.notify_all();
  return ticket;
}

void Channels::answer(uint64_t ticket, const Reply& reply) {
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(ticket);
    if (it == pending_.end()) {
      log_info("a late reply was dropped: its call had already been answered as not finished");
      return;
    }
    // Posted before the erase, because the channel and id are read from the entry.
    post_locked(it->second.channel, channel_message(it->second.id, reply));
    pending_.erase(it);
  }
  changed_.notify_all();
}

void Channels::expire_overdue() {
  bool expired;
  {
    std::lock_guard lock(mu_);
    expired = expire_locked();
  }
  if (expired) changed_.notify_all();
}

void Channels::watch() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (expire_locked()) changed_.notify_all();
    if (std::optional<Clock::time_point> next = next_deadline_locked()) {
      changed_.wait_until(lock, *next);
    } else {
      changed_.wait(lock);
    }
  }
}

void Channels::attach(const std::string& channel) {
  {
    std::lock_guard lock(mu_);
    purge_idle_locked();
    ++channel_locked(channel).streams;
    ++streams_;
    opened_ = true;
  }
  changed_.notify_all();
}

void Channels::detach(const std::string& channel) {
  {
    std::lock_guard lock(mu_);
    Channel& c = channel_locked(channel);
    --c.streams;
    // Set at each close, but it counts only once no stream is left, so the idle time runs from the
    // last close.
    c.idle_since = now_();
    --streams_;
  }
  changed_.notify_all();
}

bool Channels::take(const std::string& channel, uint64_t& last_seen, std::string& out,
                    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  auto unseen = [&] {
    // Looked up again at each check, since the wait lets go of the lock and the map may change
    // meanwhile.
    const std::deque<Message>& messages = channel_locked(channel).messages;
    return !messages.empty() && messages.back().number > last_seen;
  };
  changed_.wait_for(lock, timeout, [&] { return stopping_ || unseen(); });
  if (stopping_) return false;
  auto now = now_();
  std::deque<Message>& messages = channel_locked(channel).messages;
  // Stops at the first message not yet taken or still within kKeep; one taken at 10 s goes at a
  // take() after 70 s.
  while (!messages.empty() && messages.front().taken && now - *messages.front().taken > kKeep) {
    messages.pop_front();
  }
  for (Message& message : messages) {
    if (message.number <= last_seen) continue;
    out += "id: " + std::to_string(message.number) + "\ndata: " + message.text + "\n\n";
    last_seen = message.number;
    // Only the first take sets the time, so a resend does not lengthen the stay.
    if (!message.taken) message.taken = now;
  }
  return true;
}

void Channels::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
}

void Channels::wait_until_gone(std::chrono::milliseconds grace) {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return opened_ && streams_ == 0; });
    // False means the whole grace passed without a stream; a stream opened within it starts the
    // loop over.
    if (!changed_.wait_for(lock, grace, [&] { return streams_ > 0; })) return;
  }
}

Channels::Channel& Channels::channel_locked(const std::string& channel) {
  auto [it, made] = channels_.try_emplace(channel);
  // Without this a new channel would carry the clock's zero time and could be purged at once.
  if (made) it->second.idle_since = now_();
  return it->second;
}

void Channels::post_locked(const std::string& channel, std::string message) {
  // Numbered under the lock, so each queue is in rising order, which take() relies on when it
  // looks only at the last message.
  channel_locked(channel).messages.push_back(Message{next_number_++, std::move(message), {}});
}

bool Channels::expire_locked() {
  bool expired = false;
  auto now = now_();
  for (auto it = pending_.begin(); it != pending_.end();) {
    const Pending& call = it->second;
    const char* text = nullptr;
    // withdraw() acts on the call, so it is tried only once the turn limit has passed. The answer
    // limit also counts from acceptance: with the default limits, a call begun at 20 s has 580 s
    // left.
    if (now - call.accepted >= limits_.turn && call.turn->withdraw()) {
      text = kNotDone;
    } else if (call.bounded && call.turn->begun() && now - call.accepted >= limits_.answer) {
      text = kNoAnswer;
    }
    if (!text) {
      ++it;
      continue;
    }
    log_warning("the page's call of " + call.command +
                (text == kNotDone ? " did not get its turn in time and was not run"
                                  : " did not answer in time"));
    post_locked(call.channel, channel_message(call.id, Reply::error(text)));
    it = pending_.erase(it);
    expired = true;
  }
  return expired;
}

std::optional<Channels::Clock::time_point> Channels::next_deadline_locked() const {
  std::optional<Clock::time_point> next;
  for (const auto& [ticket, call] : pending_) {
    std::optional<Clock::time_point> due;
    // A call that has begun and is not bounded adds no deadline.
    if (!call.turn->begun()) {
      due = call.accepted + limits_.turn;
    } else if (call.bounded) {
      due = call.accepted + limits_.answer;
    }
    if (due && (!next || *due < *next)) next = due;
  }
  return next;
}

// A pending call does not keep its channel; post_locked() makes the channel anew for a later
// reply.
void Channels::purge_idle_locked() {
  auto now = now_();
  std::erase_if(channels_, [&](const auto& entry) {
    return entry.second.streams == 0 && now - entry.second.idle_since > kKeep;
  });
}

}  // namespace hv
