// One job at a time: the three job starters, the commands that read and steer the job
// (job_status, pause_job, clear_job) and the two ways a job thread ends its job.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "jobs/app_state.h"
#include "records/records.h"
#include "util/result.h"

namespace hv {

inline constexpr std::string_view kJobBusyText = "A backup or restore is already running.";
inline constexpr std::string_view kPhoneJobBusyText =
    "A backup or restore is already running. Wait for it to finish, then try again.";
inline constexpr std::string_view kInstallingUpdateText =
    "Holvanta Backup is installing an update. Try again in a minute.";

// The work of a job thread. It receives its own shares of both records and ends the job with
// end_job_ok or end_job_failed.
using JobBody = std::function<void(const AppState&)>;

// Records a failed backup or phone copy in the history. Called with the failure text before
// the job ends, while `running` is still set, without the Job lock held.
using FailureHook = std::function<void(const std::string& error)>;

// The job starters. Each refuses with its busy text while a job runs or the slot is held
// (JobSlotHold), else with kInstallingUpdateText while an update installs; neither record
// changes then. Otherwise it sets Job to running with its kind and first phase, gives Progress
// a fresh record and starts a detached thread running `body`, without waiting for it. A body
// that throws ends the job as a failure ("The backup stopped because of an unexpected error:
// ..."), calling `on_failure` like any failed run. When no thread can be started the job ends
// failed at once and that failure text is returned.
Result<void> start_backup_job(const AppState& state, JobBody body, FailureHook on_failure);
// A restore writes no history, so it has no failure hook.
Result<void> start_restore_job(const AppState& state, JobBody body);
Result<void> start_phone_job(const AppState& state, JobBody body, FailureHook on_failure);

// Keeps every job from starting while it lives, for work that must not overlap a job
// (renaming the backup folder): while it is held, each starter refuses with its busy text.
// Taken and released under the Job lock; one hold at a time in the process.
class JobSlotHold {
 public:
  JobSlotHold(JobSlotHold&& other) noexcept;
  JobSlotHold& operator=(JobSlotHold&&) = delete;
  ~JobSlotHold();

 private:
  friend std::optional<JobSlotHold> hold_job_slot(const AppState& state);
  explicit JobSlotHold(JobHandle job) : job_(std::move(job)) {}
  JobHandle job_;
};

// The hold, or nothing while a job runs or another hold is taken.
std::optional<JobSlotHold> hold_job_slot(const AppState& state);

// Ends the running job with its result (a value whose object keys are sorted).
void end_job_ok(Locked<Job>& job, nlohmann::json result);

// Ends the running job with its failure text. `on_failure`, when given, runs first, without
// the Job lock (it may wait on a volume); then `running` is cleared and `error` set under it.
// Whatever `on_failure` throws is dropped.
void end_job_failed(Locked<Job>& job, const std::string& error, const FailureHook& on_failure);

// The failure hook of a backup or a phone copy: appends failed_run(kind, error) at the head of
// the history.
FailureHook history_failure_hook(RunKind kind);

// The history record of a job that stopped: `when` now, `ok` false, the given kind and message;
// everything else empty, `place` included (it went into no backup folder; a caller that knows
// the folder sets it).
Run failed_run(RunKind kind, std::string_view message);

// The reply of the job_status command: {"job": {...}, "progress": {...}} in record field order,
// with at most the first 5 notes of Progress.errors. Takes one lock after the other.
nlohmann::ordered_json job_status(const AppState& state);

// Sets the pause when a job runs (clears it when none runs) and stamps moved_at with now.
void pause_job(const AppState& state, bool on);

// Asks the job to stop with `text` as its error; the first text asked with is kept. The job's
// copying begins no other file, a pause no longer holds it, and its run fails at its next
// look (stop_asked). Takes the Progress lock; never blocks otherwise.
void ask_job_to_stop(Locked<Progress>& progress, std::string text);

// The text the job was asked to stop with, if it was.
std::optional<std::string> stop_asked(Locked<Progress>& progress);

// Empties a finished job; a running job is left alone. Progress is not touched.
void clear_job(const AppState& state);

// Work for the thread of a backup or phone copy once its job has ended, however it ended (not
// for a restore, which changes nothing in the backup folder). Start-up sets it so the search
// index is built before the first search asks for it. It holds the job's thread, so it asks for
// long work rather than waiting for it: jobs that follow each other must not leave a thread
// each behind. Replaces the work set before; what it throws is dropped.
void set_after_copy_job(std::function<void()> work);

// How job threads are started: a detached std::thread unless a test installs another way for
// one scope. A starter may throw std::system_error when no thread can be had.
using ThreadStarter = std::function<void(std::function<void()>)>;
class ScopedThreadStarter {
 public:
  explicit ScopedThreadStarter(ThreadStarter starter);
  ~ScopedThreadStarter();
  ScopedThreadStarter(const ScopedThreadStarter&) = delete;
  ScopedThreadStarter& operator=(const ScopedThreadStarter&) = delete;

 private:
  ThreadStarter previous_;
};

}  // namespace hv
