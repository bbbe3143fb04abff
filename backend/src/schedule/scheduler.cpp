/*
 * Runs an endless background thread that turns the saved settings, the history and the clock into
 * at most one job start per look. Each look passes a row of early returns, weighs the backup first
 * and reaches the phone pass only when no backup is due. The job bodies are lambdas holding their
 * own copies of the hooks and the key, so they never refer to a look's locals.
 */
#include "schedule/scheduler.h"

#include <optional>
#include <thread>
#include <utility>

#include "jobs/job_control.h"
#include "places/place_checks.h"
#include "platform/clock.h"
#include "records/history.h"
#include "records/now.h"
#include "records/settings_file.h"
#include "schedule/schedule_rules.h"
#include "util/exception_text.h"
#include "util/log.h"

namespace hv {
namespace {

constexpr int64_t kTickMs = 60'000;
constexpr int64_t kPhoneGoodSeconds = 43'200;
constexpr int64_t kPhoneTrySeconds = 1'800;

// now - then > limit, without wrapping on stored times far out of range.
bool longer_ago(int64_t now, int64_t then, int64_t limit) {
  int64_t gap;
  // The difference overflows only when the signs differ, so a negative `then` means immensely long
  // ago and a positive one far in the future.
  if (__builtin_sub_overflow(now, then, &gap)) return then < 0;
  return gap > limit;
}

// A copy that found nothing does not count as a good copy.
int64_t last_good_copy(const PhoneSetting& phone) {
  const PhoneRun& last = phone.last;
  bool counted = last.files + last.kept + last.media + last.also_in_backup != 0;
  // With 0 the 12 h test passes on any present-day clock, leaving only the 30 min wait after the
  // last try.
  return counted ? phone.last_ok : 0;
}

void phone_pass(const AppState& state, const Settings& settings, const PhoneHooks& hooks) {
  std::vector<const PhoneSetting*> wanted;
  for (const PhoneSetting& phone : settings.phones) {
    if (phone.on) wanted.push_back(&phone);
  }
  // Calling an empty std::function would throw, so all three hooks are tested first.
  if (wanted.empty() || !hooks.list_plugged_phones || !hooks.phone_ready ||
      !hooks.run_phone_backup) {
    return;
  }
  int64_t now = unix_now();
  std::vector<PhoneHooks::Plugged> plugged = hooks.list_plugged_phones();
  if (plugged.empty()) return;
  std::optional<std::string> chosen;
  for (const PhoneSetting* phone : wanted) {
    // Both waits must be over: a phone copied 50000 s ago but tried 1000 s ago is passed over.
    if (!longer_ago(now, last_good_copy(*phone), kPhoneGoodSeconds) ||
        !longer_ago(now, phone->last_try, kPhoneTrySeconds)) {
      continue;
    }
    for (const PhoneHooks::Plugged& p : plugged) {
      // The key is compared first, so only a phone that is due gets opened.
      if (p.key == phone->key && hooks.phone_ready(p.device_id)) {
        chosen = phone->key;
        break;
      }
    }
    if (chosen) break;
  }
  if (!chosen) return;
  (void)start_phone_job(
      state, [run = hooks.run_phone_backup, key = *chosen](const AppState& job) { run(job, key); },
      history_failure_hook(RunKind::kPhone));
}

}  // namespace

void scheduler_tick(const AppState& state, const PhoneHooks& hooks) {
  Settings settings = load_settings();
  if (state.job->with([](Job& job) { return job.running; })) return;
  if (installing_update()) return;
  if (!settings.setup_done || !settings.dest) return;
  if (!check_dest(*settings.dest).present) return;

  std::vector<Run> history = load_history();
  // Relies on the history being newest first: a failure at 5000 before a success at 3000 gives
  // `newest` 5000 and `last_good` 3000.
  int64_t newest = history.empty() ? 0 : history.front().when;
  int64_t last_good = 0;
  for (const Run& run : history) {
    if (run.ok) {
      last_good = run.when;
      break;
    }
  }
  if (backup_due(settings, newest, last_good, unix_now())) {
    (void)start_backup_job(
        state, [phones = hooks.backup_phones](const AppState& job) { run_backup(job, phones); },
        history_failure_hook(RunKind::kBackup));
    // Reached even when the start was refused, so a due backup holds back the phones.
    return;
  }
  phone_pass(state, settings, hooks);
}

void scheduler_loop(AppState state, PhoneHooks hooks) {
  for (;;) {
    platform::clock().sleep_ms(kTickMs);
    // An exception leaving a thread's function would end the whole process.
    try {
      scheduler_tick(state, hooks);
    } catch (...) {
      // The next look decides again from scratch.
      log_error("the scheduler's look failed: " + exception_text(std::current_exception()));
    }
  }
}

void start_scheduler(const AppState& state, PhoneHooks hooks) {
  // The thread gets its own copy of `state` and the moved hooks. The loop never returns, so a join
  // would wait for ever.
  std::thread(scheduler_loop, state, std::move(hooks)).detach();
}

}  // namespace hv
