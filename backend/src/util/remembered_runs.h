// Looks at volumes for what the page shows: waited for until a deadline, and past it answered
// from what the last look found, while the look under way is young enough to be slow rather
// than stuck.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace hv {

// An answer, and whether it came from a run that ended for the caller or is the one the last run
// ended with, kept while a newer run goes.
template <class T>
struct Remembered {
  T value;
  bool fresh = true;
};

// One run per key at a time, each on a thread of its own. A caller waits for the run of its key
// until its own deadline, and no longer than the run's `stale_after` past the run's start; when
// the run has not ended by then, it gets the answer the last run of that key ended with, as long
// as the run under way is younger than its `stale_after` (after that the work counts as stuck,
// and what it found before stands for nothing now). A run past every caller's wait is left to end
// alone, never stopped: the work must own what it uses, as it may outlive its callers and this
// object; its answer is kept for the next caller. What the work throws reaches the callers that
// take its answer. T must be copyable: one answer serves every caller and the memory.
template <class T>
class RememberedRuns {
 public:
  using Clock = std::chrono::steady_clock;

 private:
  struct Run {
    Clock::time_point stale_at;
    int waiters = 0;  // callers waiting for it now
    bool ended = false;
    std::optional<T> answer;  // once ended, unless the work threw
    std::exception_ptr thrown;
  };

 public:
  // A run asked for, to be taken once.
  class Ticket {
   private:
    friend class RememberedRuns;
    std::string key_;
    std::shared_ptr<Run> run_;  // none: the work runs when taken
    std::function<T()> work_;   // only without a run
  };

  // Starts `work` for `key` on a thread of its own, unless a run of `key` goes already, which is
  // then the one the ticket takes. Without `stale_after` (work that always answers, as on a
  // machine without a time limit for its volumes) nothing starts: the work runs when taken, on
  // the taker's thread. Never blocks on the work.
  Ticket ask(std::string key, std::optional<std::chrono::milliseconds> stale_after,
             std::function<T()> work) {
    Ticket ticket;
    ticket.key_ = std::move(key);
    if (!stale_after) {
      ticket.work_ = std::move(work);
      return ticket;
    }
    std::lock_guard lock(state_->mu);
    Entry& entry = state_->entries[ticket.key_];
    if (!entry.going) {
      auto run = std::make_shared<Run>();
      run->stale_at = Clock::now() + *stale_after;
      try {
        std::thread([state = state_, key = ticket.key_, run, work]() mutable {
          finish(*state, key, *run, work);
        }).detach();
        entry.going = run;
      } catch (const std::system_error&) {
        // No thread to be had: the work runs when taken, for as long as it takes.
        ticket.work_ = std::move(work);
        return ticket;
      }
    }
    ticket.run_ = entry.going;
    return ticket;
  }

  // The answer of the ticket's run when it ends by `by` (and before the run is stale), fresh;
  // otherwise the last answer of its key, not fresh, while the run is not stale; otherwise
  // nothing. Blocks until then at most.
  std::optional<Remembered<T>> take(Ticket& ticket, Clock::time_point by) {
    if (!ticket.run_) return Remembered<T>{ticket.work_(), true};
    Run& run = *ticket.run_;
    std::unique_lock lock(state_->mu);
    ++run.waiters;
    state_->ended.wait_until(lock, std::min(by, run.stale_at), [&] { return run.ended; });
    --run.waiters;
    if (run.ended) {
      if (run.thrown) std::rethrow_exception(run.thrown);
      return Remembered<T>{*run.answer, true};
    }
    const std::optional<T>& last = state_->entries[ticket.key_].last;
    if (Clock::now() >= run.stale_at || !last) return std::nullopt;
    return Remembered<T>{*last, false};
  }

  // How many callers wait for the run of `key` now.
  int callers_waiting(const std::string& key) const {
    std::lock_guard lock(state_->mu);
    auto it = state_->entries.find(key);
    return it == state_->entries.end() || !it->second.going ? 0 : it->second.going->waiters;
  }

  // ask, then take.
  std::optional<Remembered<T>> run(std::string key, Clock::time_point by,
                                   std::optional<std::chrono::milliseconds> stale_after,
                                   std::function<T()> work) {
    Ticket ticket = ask(std::move(key), stale_after, std::move(work));
    return take(ticket, by);
  }

 private:
  struct Entry {
    std::shared_ptr<Run> going;  // none between runs
    std::optional<T> last;       // what the last run that ended gave
  };
  struct State {
    std::mutex mu;
    std::condition_variable ended;
    std::map<std::string, Entry> entries;
  };

  static void finish(State& state, const std::string& key, Run& run, std::function<T()>& work) {
    std::optional<T> answer;
    std::exception_ptr thrown;
    try {
      answer.emplace(work());
    } catch (...) {
      thrown = std::current_exception();
    }
    std::lock_guard lock(state.mu);
    Entry& entry = state.entries[key];
    if (answer) entry.last = answer;
    entry.going.reset();
    run.answer = std::move(answer);
    run.thrown = thrown;
    run.ended = true;
    state.ended.notify_all();
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace hv
