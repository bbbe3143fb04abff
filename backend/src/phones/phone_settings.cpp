#include "phones/phone_settings.h"

#include <algorithm>
#include <utility>

#include "engine/file_copy.h"
#include "phones/phone_discovery.h"
#include "phones/phone_objects.h"
#include "places/place_checks.h"
#include "platform/dot_names.h"
#include "records/settings_file.h"
#include "util/unicode.h"
#include "util/win_path.h"

namespace hv {

namespace {

constexpr std::string_view kNotPlugged = "That phone is not plugged in any more.";
constexpr std::string_view kFallbackFolder = "Phone";

// A name made into a folder name: cleaned and cut to fit; "" when what is left would name no
// folder of its own on the host.
std::string usable_folder_name(std::string_view name) {
  std::string folder = fit_name(phone_folder_name(name), kMaxNameBytes);
  return platform::is_dot_name(folder) ? std::string() : folder;
}

// Without regard to case in any script, as the backup place may compare names.
bool folder_taken(const Settings& settings, std::string_view candidate) {
  std::string want = fold_case(candidate);
  return std::any_of(settings.phones.begin(), settings.phones.end(), [&](const PhoneSetting& p) {
    return fold_case(phone_folder(p.name, p.folder)) == want;
  });
}

std::string unique_folder(const Settings& settings, std::string_view phone_name) {
  std::string base = phone_folder(phone_name, "");
  std::string candidate = base;
  for (int counter = 2; folder_taken(settings, candidate); ++counter) {
    std::string suffix = " (" + std::to_string(counter) + ")";
    candidate = fit_name(base, kMaxNameBytes - suffix.size()) + suffix;
  }
  return candidate;
}

PhoneSetting new_setting(const Settings& settings, const PluggedPhone& phone, bool on) {
  PhoneSetting setting;
  setting.key = phone.key;
  setting.name = phone.name;
  setting.kind = phone.kind;
  setting.folder = unique_folder(settings, phone.name);
  setting.on = on;
  return setting;
}

}  // namespace

const PhoneSetting* find_phone_setting(const Settings& settings, std::string_view key) {
  auto it = std::find_if(settings.phones.begin(), settings.phones.end(),
                         [&](const PhoneSetting& p) { return p.key == key; });
  return it == settings.phones.end() ? nullptr : &*it;
}

PhoneSetting* find_phone_setting(Settings& settings, std::string_view key) {
  return const_cast<PhoneSetting*>(find_phone_setting(std::as_const(settings), key));
}

std::string phones_folder_in(std::string_view backup_folder) {
  return join_path(backup_folder, "Phones");
}

std::optional<std::string> phones_folder(const Settings& settings) {
  if (!settings.dest) return std::nullopt;
  return phones_folder_in(backup_folder_path(*settings.dest));
}

std::string phone_folder(std::string_view phone_name, std::string_view saved_folder) {
  // A saved name the cleaning would change came from an edited settings file or was never
  // cut to fit: it must not reach a path.
  if (!saved_folder.empty() && usable_folder_name(saved_folder) == saved_folder) {
    return std::string(saved_folder);
  }
  std::string folder = usable_folder_name(phone_name);
  return folder.empty() ? std::string(kFallbackFolder) : folder;
}

std::string phone_folder_path(const std::optional<std::string>& phones, std::string_view name,
                              std::string_view saved_folder) {
  if (!phones) return {};
  return utf8_lossy(join_path(*phones, phone_folder(name, saved_folder)));
}

std::string plugged_phone_folder_path(const std::optional<std::string>& phones,
                                      const PluggedPhone& phone, const PhoneSetting* setting) {
  return phone_folder_path(phones, setting ? setting->name : phone.name,
                           setting ? setting->folder : "");
}

Result<void> set_phone(std::string_view key, bool on) {
  // Listing phones opens each one: done before taking the settings lock, and only when the
  // phone is not remembered yet.
  std::optional<PluggedPhone> plugged;
  Settings current = load_settings();
  if (!find_phone_setting(current, key)) plugged = find_plugged_phone(key);
  return update_settings([&](Settings& settings) -> Result<void> {
    if (PhoneSetting* known = find_phone_setting(settings, key)) {
      known->on = on;
      return {};
    }
    if (!plugged) return fail(std::string(kNotPlugged));
    settings.phones.push_back(new_setting(settings, *plugged, on));
    return {};
  });
}

PhoneRun clone_phone_run(const PhoneRun& run) { return run; }

}  // namespace hv
