// The command dispatcher: every named call of the page comes in here and gets exactly one
// reply. Sync commands run one at a time, in arrival order, on the dispatcher's own thread;
// the bodies of async commands run on an elastic pool of blocking workers.
//
// At most kBodiesAtOnce bodies of one command run at a time; up to kCallsWaiting more calls of it
// wait, holding no thread, for one of those to end, and a call past that is answered
// kTooBusyText at once and never runs. A command whose bodies hang (on a volume that stopped
// answering) so holds a few workers, however often it is called, and the callers that wait for
// its answers while holding a thread of the page's server (an /invoke) a few more: no one
// command can take all of that server's threads, so job_status, pause_job and history, which run
// on the dispatcher's own thread, are always answered.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "lib/worker_pool.h"

namespace hv {

// The answer to a call that was not run because too much was under way.
inline constexpr char kTooBusyText[] =
    "Holvanta Backup was too busy to do this, so it did not. Try again in a moment.";

// One answer to one call.
struct Reply {
  bool ok = true;
  std::string text;  // the compact JSON text of the value when ok, else the error text

  static Reply value(const nlohmann::ordered_json& value);
  // `json` must already be compact JSON text.
  static Reply json(std::string json);
  static Reply null();
  static Reply error(std::string text);
  bool operator==(const Reply&) const = default;
};

// A command's named arguments, read in the command's order. The first argument that is missing
// or of the wrong JSON type is remembered as the call's refusal; later reads then give empty
// values, so a command reads all its arguments and then checks refused() before its body runs
// (lib/command_args.h does both for a command's struct). Refusals name the JSON type found,
// never the value.
class Args {
 public:
  Args(std::string command, nlohmann::ordered_json object);
  // Zeroes every text of the arguments (a password among them).
  ~Args();
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;

  // A JSON string.
  std::string text(std::string_view name);
  // Absent or null (none), or a JSON string.
  std::optional<std::string> optional_text(std::string_view name);
  // true or false.
  bool flag(std::string_view name);
  // Any JSON value; the command reads it further and may refuse() it.
  nlohmann::ordered_json value(std::string_view name);

  // Refuses the argument with `reason`, unless an earlier one was refused.
  void refuse(std::string_view name, std::string_view reason);

  // "invalid args `{name}` for command `{command}`: {reason}" for the first refused argument.
  const std::optional<std::string>& refused() const { return refused_; }

 private:
  const nlohmann::ordered_json* find(std::string_view name, bool required);

  std::string command_;
  nlohmann::ordered_json object_;
  std::optional<std::string> refused_;
};

// Runs a sync command and gives its reply.
using SyncCommand = std::function<Reply(Args&)>;
// The body of an async command, run on a worker; it owns the argument values it needs.
using AsyncBody = std::function<Reply()>;
// What an async command's wrapper gives: an answer at once (a refusal, a cached value) or the
// body to hand over.
using Started = std::variant<Reply, AsyncBody>;
// An async command's wrapper, run on the dispatcher thread: reads the arguments and makes the
// command's own test.
using AsyncCommand = std::function<Started(Args&)>;

// The reply of a command whose body throws: this value, or, when none is given, an error
// holding the failure text (it names the task or command and quotes the fault's message).
using Fallback = std::optional<nlohmann::ordered_json>;

// The known commands by exact name. Filled before the dispatcher starts, read-only after.
class CommandTable {
 public:
  void add_sync(std::string name, SyncCommand run, Fallback fallback = std::nullopt);
  void add_async(std::string name, AsyncCommand start, Fallback fallback = std::nullopt);

  struct Command {
    std::variant<SyncCommand, AsyncCommand> run;
    Fallback fallback;
  };
  const Command* find(std::string_view name) const;

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

// A call's turn, shared by its sender and the dispatcher: a sender that gives up on a call
// before the dispatcher has come to it withdraws it, and the call then never runs. Thread-safe.
class CallTurn {
 public:
  // The dispatcher's side: true when the call is to run now, false when it was withdrawn.
  bool begin();
  // The sender's side: true when the call had not begun and now never will; false once begun.
  bool withdraw();
  // Whether the dispatcher has come to the call and run it (or is running it).
  bool begun() const;

 private:
  enum State { kWaiting, kBegun, kWithdrawn };
  std::atomic<State> state_{kWaiting};
};

class Dispatcher {
 public:
  using ReplyFn = std::function<void(Reply)>;

  static constexpr size_t kBodiesAtOnce = 4;
  static constexpr size_t kCallsWaiting = 4;

  explicit Dispatcher(CommandTable commands,
                      std::chrono::milliseconds worker_keep_alive = WorkerPool::kDefaultKeepAlive);
  // Answers the calls already queued, then waits for the bodies still running.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Queues a call and returns at once. `reply` is called exactly once: on the dispatcher
  // thread for a sync command, an unknown name or a refused argument, on a worker for an async
  // body. `args_json` is the arguments' JSON object (empty text for none); it is read with the
  // strict reader and zeroed once read.
  // With `turn`, a call withdrawn before its turn comes is dropped unread and unanswered.
  void call(std::string name, std::string args_json, ReplyFn reply,
            std::shared_ptr<CallTurn> turn = nullptr);

  // call(), then waits for the reply. Not for use on the dispatcher thread or inside a body.
  Reply dispatch(std::string name, std::string args_json = "{}");

 private:
  struct Call {
    std::string name;
    std::string args_json;
    ReplyFn reply;
    std::shared_ptr<CallTurn> turn;
  };

  void run();
  void handle(Call& call);
  void start_async(const std::string& name, const CommandTable::Command& command, Args& args,
                   ReplyFn& reply);
  // Hands `work`, the body of a call of `name` with its reply, to a worker, or to the calls of
  // `name` waiting for one; false when it is refused.
  bool admit(const std::string& name, std::function<void()>& work);
  // A worker's turn for `name`: `work`, then the calls of `name` that wait, until none does.
  void run_bodies(const std::string& name, std::function<void()> work);

  // The bodies of one command under way and the calls of it waiting to run.
  struct CommandLine {
    size_t running = 0;
    std::deque<std::function<void()>> waiting;
  };

  const CommandTable commands_;
  // Before the pool, whose workers use them until it is gone.
  std::mutex lines_mu_;
  std::map<std::string, CommandLine, std::less<>> lines_;
  WorkerPool pool_;
  std::atomic<uint64_t> next_task_{1};
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Call> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace hv
