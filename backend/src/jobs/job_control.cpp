#include "jobs/job_control.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "records/history.h"
#include "records/now.h"
#include "util/exception_text.h"
#include "util/log.h"

namespace hv {

namespace {

constexpr size_t kStatusNotes = 5;

struct JobFacts {
  JobKind kind;
  std::string_view first_phase;
  std::string_view busy_text;
  std::string_view noun;  // as the failure texts name the job
  bool copies;            // writes into the backup folder
};

constexpr JobFacts kBackup{JobKind::kBackup, "Checking space", kJobBusyText, "backup", true};
constexpr JobFacts kRestore{JobKind::kRestore, "Getting files back", kJobBusyText, "restore",
                            false};
constexpr JobFacts kPhone{JobKind::kPhone, "Looking at the phone", kPhoneJobBusyText, "phone copy",
                          true};

// Whether a JobSlotHold is taken. Changed only under the Job lock of the process's one Job
// record.
std::atomic<bool> g_slot_held{false};

std::mutex g_after_copy_mu;
std::function<void()> g_after_copy;  // under g_after_copy_mu

std::mutex g_starter_mu;
ThreadStarter g_starter;

// Set on a job thread once its body has ended the job, so a late exception cannot end the
// next job in its place.
thread_local bool t_job_ended = false;

void start_detached(std::function<void()> work) {
  ThreadStarter starter;
  {
    std::lock_guard lock(g_starter_mu);
    starter = g_starter;
  }
  if (starter) {
    starter(std::move(work));
    return;
  }
  std::thread(std::move(work)).detach();
}

// The thread's whole life: the body, and the failure path for whatever it throws.
void run_job_thread(const AppState& state, const JobFacts& facts, const JobBody& body,
                    const FailureHook& on_failure) {
  t_job_ended = false;
  std::exception_ptr error;
  try {
    body(state);
  } catch (...) {
    error = std::current_exception();
  }
  if (error && !t_job_ended) {
    end_job_failed(*state.job,
                   "The " + std::string(facts.noun) +
                       " stopped because of an unexpected error: " + exception_text(error) + ".",
                   on_failure);
  }
  if (!facts.copies) return;
  std::function<void()> after;
  {
    std::lock_guard lock(g_after_copy_mu);
    after = g_after_copy;
  }
  try {
    if (after) after();
  } catch (...) {
    // The job has ended already; nothing is left to tell.
  }
}

Result<void> start_job(const AppState& state, const JobFacts& facts, JobBody body,
                       FailureHook on_failure) {
  std::optional<std::string_view> refusal =
      state.job->with([&](Job& job) -> std::optional<std::string_view> {
        if (job.running || g_slot_held) return facts.busy_text;
        if (installing_update()) return kInstallingUpdateText;
        job = Job{};
        job.running = true;
        job.kind = facts.kind;
        job.phase = std::string(facts.first_phase);
        job.started = unix_now();
        return std::nullopt;
      });
  if (refusal) return fail(std::string(*refusal));
  state.progress->replace(Progress{});

  try {
    start_detached([state, &facts, body = std::move(body), on_failure] {
      run_job_thread(state, facts, body, on_failure);
    });
  } catch (const std::exception& e) {
    std::string text = "Could not start the " + std::string(facts.noun) + ": " + e.what();
    end_job_failed(*state.job, text, on_failure);
    return fail(std::move(text));
  }
  return {};
}

nlohmann::ordered_json job_value(const Job& job) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["running"] = job.running;
  out["kind"] = std::string(enum_text(job.kind));
  out["phase"] = job.phase;
  out["started"] = job.started;
  out["est_bytes"] = job.est_bytes;
  out["est_files"] = job.est_files;
  out["error"] = job.error ? nlohmann::ordered_json(*job.error) : nullptr;
  // Converting keeps the sorted key order of the plain value.
  out["result"] = job.result ? nlohmann::ordered_json(*job.result) : nullptr;
  return out;
}

nlohmann::ordered_json progress_value(const Progress& progress) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["title"] = progress.title;
  out["done"] = progress.done;
  out["total"] = progress.total;
  out["bytes"] = progress.bytes;
  nlohmann::ordered_json notes = nlohmann::ordered_json::array();
  for (size_t i = 0; i < progress.errors.size() && i < kStatusNotes; ++i) {
    notes.push_back(progress.errors[i]);
  }
  out["errors"] = std::move(notes);
  out["paused"] = progress.paused;
  out["current"] = progress.current;
  out["moved_at"] = progress.moved_at;
  return out;
}

}  // namespace

Result<void> start_backup_job(const AppState& state, JobBody body, FailureHook on_failure) {
  return start_job(state, kBackup, std::move(body), std::move(on_failure));
}

Result<void> start_restore_job(const AppState& state, JobBody body) {
  return start_job(state, kRestore, std::move(body), nullptr);
}

Result<void> start_phone_job(const AppState& state, JobBody body, FailureHook on_failure) {
  return start_job(state, kPhone, std::move(body), std::move(on_failure));
}

JobSlotHold::JobSlotHold(JobSlotHold&& other) noexcept : job_(std::move(other.job_)) {}

JobSlotHold::~JobSlotHold() {
  if (job_) job_->with([](Job&) { g_slot_held = false; });
}

std::optional<JobSlotHold> hold_job_slot(const AppState& state) {
  bool taken = state.job->with([](const Job& job) {
    if (job.running || g_slot_held) return false;
    g_slot_held = true;
    return true;
  });
  if (!taken) return std::nullopt;
  return JobSlotHold(state.job);
}

void end_job_ok(Locked<Job>& job, nlohmann::json result) {
  job.with([&](Job& j) {
    j.running = false;
    j.result = std::move(result);
  });
  t_job_ended = true;
}

void end_job_failed(Locked<Job>& job, const std::string& error, const FailureHook& on_failure) {
  log_warning("a job ended with an error: " + error);
  // Recorded before the Job lock is taken: writing the history may wait on a volume, and
  // job_status, pause_job and the starters must not wait with it. The job still shows running
  // meanwhile, so whoever sees it ended finds its record in the history.
  if (on_failure) {
    // Recording is best effort, like every history write; the job must still end.
    try {
      on_failure(error);
    } catch (...) {
      log_error("the failed job could not be written to the history: " +
                exception_text(std::current_exception()));
    }
  }
  job.with([&](Job& j) {
    j.running = false;
    j.error = error;
  });
  t_job_ended = true;
}

Run failed_run(RunKind kind, std::string_view message) {
  Run run;
  run.when = unix_now();
  run.ok = false;
  run.kind = kind;
  run.message = std::string(message);
  // Said outright, so the record is never taken for one that does not say where it went.
  run.place = "";
  return run;
}

FailureHook history_failure_hook(RunKind kind) {
  return [kind](const std::string& error) { append_history(failed_run(kind, error)); };
}

nlohmann::ordered_json job_status(const AppState& state) {
  Job job = state.job->copy();
  Progress progress = state.progress->copy();
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["job"] = job_value(job);
  reply["progress"] = progress_value(progress);
  return reply;
}

void pause_job(const AppState& state, bool on) {
  bool running = state.job->with([](Job& job) { return job.running; });
  state.progress->with([&](Progress& progress) {
    progress.paused = on && running;
    progress.moved_at = unix_now_ms();
  });
}

void ask_job_to_stop(Locked<Progress>& progress, std::string text) {
  progress.with([&](Progress& p) {
    if (!p.stop) p.stop = std::move(text);
  });
}

std::optional<std::string> stop_asked(Locked<Progress>& progress) {
  return progress.with([](Progress& p) { return p.stop; });
}

void clear_job(const AppState& state) {
  state.job->with([](Job& job) {
    if (!job.running) job = Job{};
  });
}

void set_after_copy_job(std::function<void()> work) {
  std::lock_guard lock(g_after_copy_mu);
  g_after_copy = std::move(work);
}

ScopedThreadStarter::ScopedThreadStarter(ThreadStarter starter) {
  std::lock_guard lock(g_starter_mu);
  previous_ = std::exchange(g_starter, std::move(starter));
}

ScopedThreadStarter::~ScopedThreadStarter() {
  std::lock_guard lock(g_starter_mu);
  g_starter = std::move(previous_);
}

}  // namespace hv
