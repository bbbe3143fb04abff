// The scheduler thread: once a minute it decides whether a scheduled backup is due and starts
// it, or else whether one remembered phone should be copied by itself. It keeps no state of its
// own: every look reloads the settings and the history and asks the clock.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/backup_run.h"
#include "jobs/app_state.h"

namespace hv {

// What the scheduler uses of the phone work. Empty members stand for a program without it:
// no phone is ever plugged in and a backup copies no phones.
struct PhoneHooks {
  struct Plugged {
    std::string key;
    std::string device_id;
  };
  // The phones plugged in now, in the system's order; empty when the listing fails.
  std::function<std::vector<Plugged>()> list_plugged_phones;
  // Whether the phone with this device id opens and shows a storage or a folder.
  std::function<bool(const std::string& device_id)> phone_ready;
  // The body of a phone copy job for the remembered phone `key`.
  std::function<void(const AppState& state, const std::string& key)> run_phone_backup;
  // The phone step of a scheduled backup.
  PhoneStep backup_phones;
};

// One look. Does nothing while a job runs, while an update installs, before the first-run
// setup, without a backup place or while the place cannot be reached. Otherwise starts a
// backup when one is due (backup_due) and, when none starts, the copy of the first remembered
// phone with its automatic copy on that is plugged in and ready, last copied well more than
// 12 h ago and last tried more than 30 min ago. Refused starts are dropped. Blocks on the
// backup place and the phone listing; takes the Job lock only to read `running`.
void scheduler_tick(const AppState& state, const PhoneHooks& hooks);

// The thread body: a look after every 60 s of the installed clock, for ever. A look that throws
// is dropped; the next one decides afresh.
[[noreturn]] void scheduler_loop(AppState state, PhoneHooks hooks);

// Starts scheduler_loop on a detached thread of its own and returns at once.
void start_scheduler(const AppState& state, PhoneHooks hooks);

}  // namespace hv
