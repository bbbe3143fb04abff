#include "phones/phone_backup_run.h"

#include <optional>
#include <utility>

#include "caches/caches.h"
#include "engine/backup_run.h"
#include "engine/file_outcome.h"
#include "engine/index_update.h"
#include "engine/run_watch.h"
#include "jobs/job_control.h"
#include "phones/phone_copy.h"
#include "phones/phone_settings.h"
#include "places/drives.h"
#include "places/place_checks.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/volumes.h"
#include "records/history.h"
#include "records/now.h"
#include "records/settings_file.h"
#include "sources/backup_sources.h"
#include "util/win_path.h"

namespace hv {
namespace {

// The phone's dates after a copy; nothing changes for a phone no longer remembered.
void record_phone_try(const std::string& key, const PhoneRun* good_run) {
  (void)update_settings([&](Settings& settings) -> Result<void> {
    for (PhoneSetting& phone : settings.phones) {
      if (phone.key != key) continue;
      phone.last_try = unix_now();
      if (good_run) {
        phone.last_ok = unix_now();
        phone.last = clone_phone_run(*good_run);
      }
      break;
    }
    return {};
  });
}

std::string not_sharing_text(const PluggedPhone& phone) {
  return phone.name + " has not allowed this PC to see its photos yet. " +
         (phone.kind == PhoneKind::kIphone
              ? "Unlock it and tap Trust, then try again."
              : "Unlock it and tap Allow (or pick File transfer), then try again.");
}

Run phone_copy_record(const Dest& dest, const PhoneSetting& setting, const PhoneRun& copy,
                      double seconds) {
  Run run;
  run.when = unix_now();
  run.ok = copy.problem.empty();
  run.kind = RunKind::kPhone;
  run.message =
      copy.problem.empty() ? "Photos and videos copied from " + setting.name : copy.problem;
  run.dest = dest.label;
  run.place = backup_folder_path(dest);
  run.bytes_added = copy.bytes;
  run.seconds = seconds;
  run.phones.push_back(clone_phone_run(copy));
  return run;
}

// The job's steps up to its end: the result value, or the text the job fails with.
class PhoneJob {
 public:
  PhoneJob(const AppState& state, std::string key, RunEnd& end)
      : state_(state), key_(std::move(key)), end_(end) {}

  Result<nlohmann::json> run() {
    int64_t started_ms = platform::clock().monotonic_ms();
    Settings settings = load_settings();
    if (!settings.dest) return fail("Pick where the backup is kept first (Where it is kept).");
    const Dest dest = *settings.dest;
    if (!check_dest(dest).present) {
      return fail(dest_missing_message(dest) + " Then click Back up this phone now again.");
    }
    std::optional<PluggedPhone> phone = find_plugged_phone(key_);
    if (!phone) return fail("The phone is not plugged in any more. Plug it in and try again.");
    if (phone_ready(phone->id) == 0) return fail(not_sharing_text(*phone));
    if (!find_phone_setting(settings, key_)) {
      if (Result<void> saved = set_phone(key_, true); !saved) return fail(saved.error());
    }
    settings = load_settings();
    const PhoneSetting* found = find_phone_setting(settings, key_);
    if (!found) return fail("The phone could not be saved.");
    const PhoneSetting setting = *found;
    remembered_ = true;

    std::string folder = backup_folder_path(dest);
    // A folder that was not there had nothing in the search index.
    bool folder_was_new = !platform::files().metadata(folder, false);
    if (platform::OsResult<void> made = platform::files().create_dirs(folder); !made) {
      return fail(backup_folder_error(folder, made.error()));
    }
    state_.job->with([&](Job& job) { job.phase = "Copying photos from " + setting.name; });
    PhoneRun copy = back_up_one_phone(folder, setting, *phone, *state_.progress);
    double seconds = (platform::clock().monotonic_ms() - started_ms) / 1000.0;
    // The phone's copies are all under "Phones": the search index reads that again.
    bool index_current =
        keep_search_index_current(folder, backup_sources(settings), {"Phones"}, folder_was_new);
    // Given up on by the watch meanwhile, the job's end is recorded already and nothing is
    // made of what this returns.
    if (!claim_end()) return fail(copy.problem);
    append_history(phone_copy_record(dest, setting, copy, seconds),
                   index_current ? IndexAfterRun::kKeptCurrent : IndexAfterRun::kDropped);
    forget_used_size();
    clear_report_cache();
    // The copy already recorded its try.
    remembered_ = false;
    if (!copy.problem.empty()) return fail(copy.problem);
    return nlohmann::json{{"folder", copy.folder}, {"phone", phone_run_value(copy)}};
  }

  // Whether a failure must still set the phone's last_try: once the phone is remembered, a
  // failed job holds the scheduler off for its wait like a failed copy.
  bool owes_try() const { return remembered_; }

  // Whether this run, not the watch, records how the job ended; asked again, the same answer.
  bool claim_end() {
    if (!claimed_) claimed_ = end_.claim();
    return claimed_;
  }

 private:
  const AppState& state_;
  std::string key_;
  RunEnd& end_;
  bool remembered_ = false;
  bool claimed_ = false;
};

}  // namespace

std::string phone_folder_of(const std::string& backup_folder, const PhoneSetting& setting) {
  return join_path(phones_folder_in(backup_folder), phone_folder(setting.name, setting.folder));
}

PhoneRun back_up_one_phone(const std::string& backup_folder, const PhoneSetting& setting,
                           const PluggedPhone& phone, Locked<Progress>& progress) {
  std::optional<VolumeRoom> room = disk_space(backup_folder);
  PhoneRun run = copy_phone_photos(phone, phone_folder_of(backup_folder, setting),
                                   room.value_or(VolumeRoom{}), progress);
  record_phone_try(setting.key, run.problem.empty() ? &run : nullptr);
  return run;
}

std::vector<PhoneRun> backup_phones(const std::string& backup_folder, const AppState& state) {
  Settings settings = load_settings();
  bool any_on = false;
  for (const PhoneSetting& phone : settings.phones) any_on = any_on || phone.on;
  if (!any_on) return {};
  std::vector<PluggedPhone> plugged = list_plugged_phones();
  std::vector<PhoneRun> runs;
  for (const PhoneSetting& setting : settings.phones) {
    if (!setting.on) continue;
    for (const PluggedPhone& phone : plugged) {
      if (phone.key != setting.key) continue;
      state.job->with([&](Job& job) { job.phase = "Copying photos from " + setting.name; });
      runs.push_back(back_up_one_phone(backup_folder, setting, phone, *state.progress));
      break;
    }
  }
  return runs;
}

void run_phone_backup(const AppState& state, const std::string& key) {
  std::optional<Dest> dest = load_settings().dest;
  std::string folder = dest ? backup_folder_path(*dest) : "";
  RunWatchSetup watch;
  // Without a place the job stops at once: there is nothing to watch. A phone that stops
  // answering is no stuck drive: the place still shows life then.
  if (!folder.empty()) watch.volumes.push_back(volume_at(folder, std::string(kDriveNoAnswerText)));
  // A failed copy is one of the place it was to go to, and tells of it there.
  FailureHook record_failure = [folder](const std::string& error) {
    Run failed = failed_run(RunKind::kPhone, error);
    failed.place = folder;
    append_history(failed);
  };
  // A phone not remembered yet has no try to set.
  watch.on_failure = [key, record_failure](const std::string& error) {
    record_phone_try(key, nullptr);
    record_failure(error);
  };
  // The run may outlive this call, stuck on the drive.
  watch_run(state, watch, [key, record_failure](const AppState& own, RunEnd& end) {
    PhoneJob job(own, key, end);
    Result<nlohmann::json> result = job.run();
    if (!job.claim_end()) return;
    if (result) {
      end_job_ok(*own.job, std::move(*result));
      return;
    }
    if (job.owes_try()) record_phone_try(key, nullptr);
    end_job_failed(*own.job, result.error(), record_failure);
  });
}

}  // namespace hv
