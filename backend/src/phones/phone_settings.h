// Remembered phones: where each phone's folder in the backup is, and remembering a phone or
// switching its automatic copy on or off.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "phones/phone_discovery.h"
#include "records/records.h"
#include "util/result.h"

namespace hv {

// The first remembered phone with this key; null when none.
PhoneSetting* find_phone_setting(Settings& settings, std::string_view key);
const PhoneSetting* find_phone_setting(const Settings& settings, std::string_view key);

// "Phones" inside a backup folder: where every phone's folder goes.
std::string phones_folder_in(std::string_view backup_folder);

// "Phones" inside the backup folder of the saved place; none when no place is set.
std::optional<std::string> phones_folder(const Settings& settings);

// The name of a phone's folder: the saved name when cleaning and cutting keep it as it is, else
// the cleaned phone name cut to fit a name (its start and a hash of the whole), else "Phone".
// Never a name that reaches the host as "", "." or "..", never one that leaves the Phones
// folder.
std::string phone_folder(std::string_view phone_name, std::string_view saved_folder);

// The full path of a phone's folder in the backup (phone_folder inside `phones`); "" when
// there is no Phones folder.
std::string phone_folder_path(const std::optional<std::string>& phones, std::string_view name,
                              std::string_view saved_folder);

// The full path of a plugged phone's folder in the backup: by the remembered name and folder
// when `setting` is given, else by the phone's name; "" when there is no Phones folder.
std::string plugged_phone_folder_path(const std::optional<std::string>& phones,
                                      const PluggedPhone& phone, const PhoneSetting* setting);

// Switches a remembered phone's automatic copy (the first setting with that key), or
// remembers a plugged phone with that key under a folder name no other remembered phone uses.
// Fails with "That phone is not plugged in any more." when neither, or with the settings
// write's error. Blocks while the phones are listed (outside the settings lock).
Result<void> set_phone(std::string_view key, bool on);

// An independent copy.
PhoneRun clone_phone_run(const PhoneRun& run);

}  // namespace hv
