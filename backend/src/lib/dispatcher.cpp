/*
 * Takes calls from a queue on one dispatcher thread and answers each through its reply function,
 * unless the call was withdrawn first. A call's argument text is parsed strictly into Args, which
 * keeps the first refusal and zeroes its texts at the end. Sync commands run right there; async
 * ones start there and may hand a body to the worker pool. Each command name has its own line,
 * with a limit on bodies running and calls waiting, so one slow command cannot take every worker
 * through repeated calls. Thrown faults become the command's fallback or an error text.
 */
#include "lib/dispatcher.h"

#include <string.h>

#include <exception>
#include <future>
#include <memory>
#include <utility>

#include "util/exception_text.h"
#include "util/json_record.h"
#include "util/log.h"
#include "util/strict_json.h"

namespace hv {
namespace {

using Json = nlohmann::ordered_json;

// Zeroing comes before clear(), which only sets the length and would leave the bytes in the
// buffer.
void wipe(std::string& text) {
  explicit_bzero(text.data(), text.size());
  text.clear();
}

// Goes down through arrays and objects and zeroes string values only. In {"a":["x",{"b":"y"}]} the
// texts x and y go, while the keys a and b stay.
void wipe_texts(Json& value) {
  if (value.is_string()) {
    wipe(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (Json& item : value) wipe_texts(item);
  }
}

// Gives, for example: command history failed with message "disk full". The message part is left
// out when the exception carries none.
std::string failure_text(std::string who, std::exception_ptr fault) {
  std::optional<std::string> message = exception_message(std::move(fault));
  if (!message) return who + " failed";
  return who + " failed with message \"" + *message + "\"";
}

Reply fallback_reply(const Fallback& fallback, std::string who, std::exception_ptr fault) {
  std::string failure = failure_text(std::move(who), std::move(fault));
  // A fallback hides the fault from the page; the log keeps it.
  log_error(failure);
  if (fallback) return Reply::value(*fallback);
  return Reply::error(std::move(failure));
}

// The transport's reply function must not take a worker or the dispatcher down with it.
void send(Dispatcher::ReplyFn& reply, Reply answer) {
  try {
    reply(std::move(answer));
  } catch (...) {
    log_error("a reply could not be sent: " + exception_text(std::current_exception()));
  }
}

// The call's argument object, or the refusal of the whole argument text.
std::variant<Json, std::string> read_object(std::string_view command, std::string& args_json) {
  // An empty argument text counts as {}, so a command without arguments can be called with
  // nothing; a required key is then refused as missing.
  if (args_json.empty()) return Json::object();
  Result<Json, std::string> parsed = parse_strict(args_json);
  // Zeroed before the outcome is looked at, so a text that fails to parse does not keep its bytes
  // either.
  wipe(args_json);
  std::string prefix = "invalid args for command `" + std::string(command) + "`: ";
  if (!parsed) return prefix + parsed.error();
  if (!parsed->is_object()) {
    // The refusal is built first because it describes the value that the next line wipes.
    std::string refusal = prefix + json_detail::invalid_type(*parsed, "a map");
    wipe_texts(*parsed);
    return refusal;
  }
  return std::move(parsed).value();
}

}  // namespace

// A successful reply holds JSON text, an error reply plain text. value() serialises, while json()
// expects text that is already valid JSON and does not check it.
Reply Reply::value(const nlohmann::ordered_json& value) { return {true, dump_compact(value)}; }
Reply Reply::json(std::string json) { return {true, std::move(json)}; }
Reply Reply::null() { return {true, "null"}; }
Reply Reply::error(std::string text) { return {false, std::move(text)}; }

// begin() and withdraw() both try to leave kWaiting in one atomic step, so only one of them can
// succeed. If withdraw() wins, begin() returns false and the dispatcher drops the call; if begin()
// wins, withdraw() returns false and the call runs.
bool CallTurn::begin() {
  State waiting = kWaiting;
  return state_.compare_exchange_strong(waiting, kBegun);
}

bool CallTurn::withdraw() {
  State waiting = kWaiting;
  return state_.compare_exchange_strong(waiting, kWithdrawn);
}

bool CallTurn::begun() const { return state_.load() == kBegun; }

Args::Args(std::string command, nlohmann::ordered_json object)
    : command_(std::move(command)), object_(std::move(object)) {}

Args::~Args() { wipe_texts(object_); }

// After a refusal this finds nothing more, so later reads cannot replace the first reason. A
// missing key is a refusal only when required; a key that is present with null is returned as a
// value.
const Json* Args::find(std::string_view name, bool required) {
  if (refused_) return nullptr;
  auto it = object_.find(name);
  if (it == object_.end()) {
    if (required)
      refuse(name, "command " + command_ + " missing required key " + std::string(name));
    return nullptr;
  }
  return &*it;
}

// An empty result may be a real empty text or a refusal, so the caller has to look at refused().
// The returned copy is the caller's to zero.
std::string Args::text(std::string_view name) {
  const Json* value = find(name, true);
  if (!value) return {};
  if (!value->is_string()) {
    refuse(name, json_detail::invalid_type(*value, "a string"));
    return {};
  }
  std::string out;
  // Copied, not moved, so the one copy left in the object is the one the destructor zeroes.
  out = value->get_ref<const std::string&>();
  return out;
}

std::optional<std::string> Args::optional_text(std::string_view name) {
  const Json* value = find(name, false);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) {
    refuse(name, json_detail::invalid_type(*value, "a string"));
    return std::nullopt;
  }
  return value->get_ref<const std::string&>();
}

// Only true and false pass; 1 or "true" is refused, not converted.
bool Args::flag(std::string_view name) {
  const Json* value = find(name, true);
  if (!value) return false;
  if (!value->is_boolean()) {
    refuse(name, json_detail::invalid_type(*value, "a boolean"));
    return false;
  }
  return value->get<bool>();
}

// Null stands for a refusal as well as for a null that was sent; refused() tells them apart.
nlohmann::ordered_json Args::value(std::string_view name) {
  const Json* value = find(name, true);
  return value ? *value : Json();
}

// For browse without its path the text reads: invalid args `path` for command `browse`: command
// browse missing required key path.
void Args::refuse(std::string_view name, std::string_view reason) {
  if (refused_) return;
  refused_ = "invalid args `" + std::string(name) + "` for command `" + command_ +
             "`: " + std::string(reason);
}

void CommandTable::add_sync(std::string name, SyncCommand run, Fallback fallback) {
  commands_.insert_or_assign(std::move(name), Command{std::move(run), std::move(fallback)});
}

void CommandTable::add_async(std::string name, AsyncCommand start, Fallback fallback) {
  commands_.insert_or_assign(std::move(name), Command{std::move(start), std::move(fallback)});
}

const CommandTable::Command* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

// The thread enters run() at once. Members are initialised in the order of their declaration, so
// those run() uses must be declared before thread_.
Dispatcher::Dispatcher(CommandTable commands, std::chrono::milliseconds worker_keep_alive)
    : commands_(std::move(commands)), pool_(worker_keep_alive), thread_([this] { run(); }) {}

// Calls already queued are still handled: run() returns only once the queue is empty, and the join
// waits for that.
Dispatcher::~Dispatcher() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Dispatcher::call(std::string name, std::string args_json, ReplyFn reply,
                      std::shared_ptr<CallTurn> turn) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(
        Call{std::move(name), std::move(args_json), std::move(reply), std::move(turn)});
  }
  wake_.notify_one();
}

// Blocks until the reply arrives, so it must not be called from a command on the dispatcher
// thread, which would wait for itself.
Reply Dispatcher::dispatch(std::string name, std::string args_json) {
  auto answer = std::make_shared<std::promise<Reply>>();
  std::future<Reply> reply = answer->get_future();
  call(std::move(name), std::move(args_json),
       [answer](Reply r) { answer->set_value(std::move(r)); });
  return reply.get();
}

void Dispatcher::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Call next = std::move(queue_.front());
    queue_.pop_front();
    // The queue is unlocked while a call is handled, so call() can add more, even from inside a
    // command.
    lock.unlock();
    handle(next);
    lock.lock();
  }
}

void Dispatcher::handle(Call& call) {
  // A withdrawn call gets no reply; only its argument text is zeroed.
  if (call.turn && !call.turn->begin()) {
    wipe(call.args_json);
    return;
  }
  const CommandTable::Command* command = commands_.find(call.name);
  if (!command) {
    wipe(call.args_json);
    send(call.reply, Reply::error("Command " + call.name + " not found"));
    return;
  }
  std::variant<Json, std::string> object = read_object(call.name, call.args_json);
  if (auto* refusal = std::get_if<std::string>(&object)) {
    send(call.reply, Reply::error(std::move(*refusal)));
    return;
  }
  // Zeroed when this function returns, which may be before an async body runs, so a body needs its
  // own copies of what it uses.
  Args args(call.name, std::move(std::get<Json>(object)));

  if (const auto* sync = std::get_if<SyncCommand>(&command->run)) {
    Reply answer;
    try {
      answer = (*sync)(args);
    } catch (...) {
      answer = fallback_reply(command->fallback, "command " + call.name, std::current_exception());
    }
    send(call.reply, std::move(answer));
    return;
  }
  start_async(call.name, *command, args, call.reply);
}

void Dispatcher::start_async(const std::string& name, const CommandTable::Command& command,
                             Args& args, ReplyFn& reply) {
  std::string task = "task " + std::to_string(next_task_++) + " (" + name + ")";
  Started started;
  try {
    started = std::get<AsyncCommand>(command.run)(args);
  } catch (...) {
    send(reply, fallback_reply(command.fallback, task, std::current_exception()));
    return;
  }
  if (auto* answer = std::get_if<Reply>(&started)) {
    send(reply, std::move(*answer));
    return;
  }
  // The reply function is copied, not moved, because the refusal and the failure path below still
  // need it.
  auto work = [task, fallback = command.fallback, body = std::move(std::get<AsyncBody>(started)),
               reply]() mutable {
    Reply answer;
    try {
      answer = body();
    } catch (...) {
      answer = fallback_reply(fallback, task, std::current_exception());
    }
    // The body's captures (a password among them) go before the reply is sent.
    body = nullptr;
    send(reply, std::move(answer));
  };
  std::function<void()> admitted = std::move(work);
  try {
    if (!admit(name, admitted)) {
      log_warning(task + " was not run: " + std::to_string(kBodiesAtOnce + kCallsWaiting) +
                  " calls of it were under way");
      send(reply, Reply::error(kTooBusyText));
    }
  } catch (...) {
    send(reply, fallback_reply(command.fallback, task, std::current_exception()));
  }
}

// Runs the work now if fewer than kBodiesAtOnce bodies of this name run, else queues it, and
// returns false without taking it once kCallsWaiting calls wait. Other names are not affected.
bool Dispatcher::admit(const std::string& name, std::function<void()>& work) {
  {
    std::lock_guard lock(lines_mu_);
    CommandLine& line = lines_[name];
    if (line.running >= kBodiesAtOnce) {
      if (line.waiting.size() >= kCallsWaiting) return false;
      line.waiting.push_back(std::move(work));
      return true;
    }
    // Counted before the submit, since the body could otherwise finish and count down first.
    ++line.running;
  }
  try {
    pool_.submit(
        [this, name, work = std::move(work)]() mutable { run_bodies(name, std::move(work)); });
  } catch (...) {
    // No body will run to give the place back, so it is returned here; otherwise the command would
    // lose it for good.
    std::lock_guard lock(lines_mu_);
    --lines_[name].running;
    throw;
  }
  return true;
}

// Keeps its place for as long as calls wait: the next one, in order of arrival, takes over with
// `running` unchanged. The lock is released at the end of each round, so no body runs under it.
void Dispatcher::run_bodies(const std::string& name, std::function<void()> work) {
  for (;;) {
    work();
    // The call's captures go before the next call runs.
    work = nullptr;
    std::lock_guard lock(lines_mu_);
    CommandLine& line = lines_[name];
    if (line.waiting.empty()) {
      --line.running;
      return;
    }
    work = std::move(line.waiting.front());
    line.waiting.pop_front();
  }
}

}  // namespace hv
