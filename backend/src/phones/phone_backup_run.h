// The phone copy as a job of its own and as a step of the backup: copying one remembered phone
// into its folder under "Phones" in the backup folder, recording the outcome in the phone's
// setting and, for the job, in the history and the Job record.
#pragma once

#include <string>
#include <vector>

#include "jobs/app_state.h"
#include "phones/phone_discovery.h"
#include "records/records.h"

namespace hv {

// The phone's folder: backup folder\Phones\{setting.folder}, or the cleaned phone name when
// the setting has no folder.
std::string phone_folder_of(const std::string& backup_folder, const PhoneSetting& setting);

// Copies the plugged `phone` (remembered as `setting`) into its folder and then, under the
// settings lock, sets that phone's last_try to now and, after a copy without a problem,
// last_ok and last too (a failed settings write is ignored). Never fails.
PhoneRun back_up_one_phone(const std::string& backup_folder, const PhoneSetting& setting,
                           const PluggedPhone& phone, Locked<Progress>& progress);

// The phone step of a backup: copies every remembered phone with `on` set that is plugged in,
// in the settings' order, setting Job.phase before each; their results. Looks for phones only
// when some phone has `on` set.
std::vector<PhoneRun> backup_phones(const std::string& backup_folder, const AppState& state);

// The body of the phone copy job for the phone `key`: checks, remembers a new phone, copies it
// and ends the job (result {folder, phone} or the error text), with the history records of a
// phone copy. A failure once the phone is found and remembered also sets its last_try.
void run_phone_backup(const AppState& state, const std::string& key);

}  // namespace hv
