// The state every command, the scheduler and each job thread share: the one Job record of the
// process and the Progress of the current or last job, each behind its own lock.
//
// Lock rule: never hold both locks. Take the Job lock, do the job part, release it, and only
// then take the Progress lock. Locks are held only to copy and assign fields, never across a
// call that may wait on a file or a volume.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/enum_text.h"

namespace hv {

// What the job does; kNone before the first job.
enum class JobKind { kNone, kBackup, kRestore, kPhone };

template <>
struct EnumTexts<JobKind> {
  static constexpr std::array<std::pair<JobKind, std::string_view>, 4> kTexts{{
      {JobKind::kNone, ""},
      {JobKind::kBackup, "backup"},
      {JobKind::kRestore, "restore"},
      {JobKind::kPhone, "phone"},
  }};
};

// The one job of the process. Field order is the key order of job_status.
struct Job {
  bool running = false;  // from an accepted start until the job thread ends it
  JobKind kind = JobKind::kNone;
  std::string phase;    // what the job is doing, as the user reads it
  int64_t started = 0;  // Unix seconds of the start
  uint64_t est_bytes = 0;
  uint64_t est_files = 0;
  std::optional<std::string> error;      // set when the job failed
  std::optional<nlohmann::json> result;  // set when it succeeded; keys sorted
  bool operator==(const Job&) const = default;
};

// What the current or last job is doing. Field order is the key order of job_status.
struct Progress {
  std::string title;
  uint64_t done = 0;
  uint64_t total = 0;               // 0 while not yet counted
  bool bytes = false;               // done and total count bytes (else items)
  std::vector<std::string> errors;  // notes on single items
  bool paused = false;
  std::string current;   // the item being worked on
  int64_t moved_at = 0;  // Unix ms of the last movement or pause change
  // Set when the job is to stop, with the text it then ends with; not part of job_status.
  std::optional<std::string> stop;
  bool operator==(const Progress&) const = default;
};

// A record behind its own lock, or a view of another one that can be cut loose from it.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // A record whose every call works on `shown` until cut_loose, and from then on on a record of
  // its own: work that may outlive its job works on one, so that nothing it does once cut loose
  // reaches the job's records. A call on the view holds its lock, then `shown`'s.
  static std::shared_ptr<Locked> view_of(std::shared_ptr<Locked> shown) {
    auto view = std::make_shared<Locked>();
    view->shown_ = std::move(shown);
    return view;
  }

  // Takes a view off its record, keeping what the record held; once it returns, no call on
  // the view reaches the record. Nothing for a record that is no view.
  void cut_loose() {
    std::lock_guard lock(mu_);
    if (!shown_) return;
    value_ = shown_->copy();
    shown_.reset();
  }

  // Runs `f` on the record while holding the lock and returns what `f` returns. Keep `f`
  // short: copy or assign fields, never wait or touch files (the history append of a failed
  // job excepted).
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu_);
    if (!shown_) return std::forward<F>(f)(value_);
    return shown_->with(std::forward<F>(f));
  }

  // A copy taken under the lock.
  T copy() const {
    std::lock_guard lock(mu_);
    if (shown_) return shown_->copy();
    return value_;
  }

  // Replaces the whole record under the lock.
  void replace(T value) {
    std::lock_guard lock(mu_);
    if (shown_) return shown_->replace(std::move(value));
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mu_;
  T value_;
  std::shared_ptr<Locked> shown_;  // while a view
};

using JobHandle = std::shared_ptr<Locked<Job>>;
using ProgressHandle = std::shared_ptr<Locked<Progress>>;

// Cheap to copy: each copy is another owner of the same two records.
struct AppState {
  JobHandle job;
  ProgressHandle progress;
};

// A fresh Progress in a new lock.
ProgressHandle new_progress();

// The state of start-up: an empty Job and a fresh Progress.
AppState new_app_state();

// Set by the updater, only while it holds the Job lock and no job runs, just before it
// installs; cleared when the install fails. Every job start is refused while it is set.
bool installing_update();
void set_installing_update(bool on);

}  // namespace hv
