/*
 * Builds one list of phones from three sources: the portable-device layer, the USB bus and the
 * saved settings. list_phones reads the settings and the plugged phones once and hands them down,
 * so each later step can leave out what an earlier one already showed. Plugged phones are matched
 * with their settings by key, and USB devices with plugged phones by their vid/pid text.
 */
#include "phones/phone_list.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "phones/apple_link.h"
#include "phones/phone_discovery.h"
#include "phones/phone_settings.h"
#include "phones/usb_brands.h"
#include "records/settings_file.h"
#include "util/unicode.h"

namespace hv {

namespace {

// The time of the last good copy, given only when that copy counted anything.
int64_t last_ok_of(const PhoneSetting& setting) {
  const PhoneRun& last = setting.last;
  // A run with kept = 40 and the other three counts 0 still gives its time; one with all four at 0
  // gives 0.
  const bool counted = last.files + last.kept + last.media + last.also_in_backup > 0;
  return counted ? setting.last_ok : 0;
}

PhoneEntry plugged_entry(const PluggedPhone& phone, const Settings& settings,
                         const std::optional<std::string>& phones) {
  const PhoneSetting* setting = find_phone_setting(settings, phone.key);
  PhoneEntry entry;
  entry.key = phone.key;
  entry.name = setting ? setting->name : phone.name;
  entry.kind = phone.kind;
  // Opens the phone to count its top objects; a locked phone counts 0 and so becomes "needs_ok".
  entry.state = phone_ready(phone.id) > 0 ? "ready" : "needs_ok";
  entry.plugged = true;
  entry.folder = plugged_phone_folder_path(phones, phone, setting);
  // A phone without a setting keeps the defaults: copy off, no last good time and an empty last
  // run.
  if (setting) {
    entry.on = setting->on;
    entry.last_ok = last_ok_of(*setting);
    entry.last = clone_phone_run(setting->last);
  }
  entry.info = phone_details(phone);
  return entry;
}

struct UsbOnlyPhone {
  std::string key;  // "usb:" and the vid/pid text
  UsbPhoneMaker maker;
};

// Phones on the USB bus that do not share through the portable-device layer, one per vid/pid.
std::vector<UsbOnlyPhone> usb_only_phones(const std::vector<PluggedPhone>& plugged) {
  std::vector<std::string> sharing;
  for (const PluggedPhone& phone : plugged) {
    if (auto vid_pid = vid_pid_from_id(phone.id)) sharing.push_back(*vid_pid);
  }
  std::vector<UsbOnlyPhone> found;
  for (const std::string& id : usb_device_ids()) {
    auto vid_pid = vid_pid_from_id(id);
    if (!vid_pid) continue;
    // One interface of a composite device.
    if (to_lower(id).find("&mi_") != std::string::npos) continue;
    if (std::ranges::find(sharing, *vid_pid) != sharing.end()) continue;
    // Every key here is "usb:" plus a vid/pid text, so comparing the end finds an earlier device
    // with the same pair.
    const bool noted = std::ranges::any_of(
        found, [&](const UsbOnlyPhone& phone) { return phone.key.ends_with(*vid_pid); });
    if (noted) continue;
    const UsbIds ids = usb_ids(*vid_pid);
    auto maker = usb_phone_brand(ids.vendor, ids.product);
    // A USB device that matches no known phone maker, such as a keyboard, is dropped here.
    if (!maker) continue;
    found.push_back({"usb:" + *vid_pid, *maker});
  }
  return found;
}

PhoneEntry usb_only_entry(const UsbOnlyPhone& phone) {
  PhoneEntry entry;
  entry.key = phone.key;
  entry.kind = phone.maker.kind;
  entry.name = phone.maker.kind == PhoneKind::kIphone ? "iPhone" : phone.maker.brand + " phone";
  entry.state = "not_sharing";
  entry.plugged = true;
  // phone_brand takes a PluggedPhone, so one is filled in with what the bus tells; its name and
  // model stay empty.
  PluggedPhone seen;
  seen.id = phone.key;
  seen.key = phone.key;
  seen.manufacturer = phone.maker.brand;
  seen.kind = phone.maker.kind;
  entry.info.brand = phone_brand(seen);
  if (phone.maker.kind == PhoneKind::kIphone) {
    entry.info.apple_driver = apple_driver_present();
    entry.info.apple_service = apple_service_running();
  }
  return entry;
}

PhoneEntry away_entry(const PhoneSetting& setting, const std::optional<std::string>& phones) {
  PhoneEntry entry;
  entry.key = setting.key;
  entry.name = setting.name;
  entry.kind = setting.kind;
  entry.state = "away";
  entry.plugged = false;
  // Holds because list_phones makes away entries only from settings that are on.
  entry.on = true;
  entry.last_ok = last_ok_of(setting);
  entry.folder = phone_folder_path(phones, setting.name, setting.folder);
  entry.last = clone_phone_run(setting.last);
  // With no device to ask, the brand rests on the remembered kind, and every kind but iPhone gives
  // "android".
  entry.info.brand = setting.kind == PhoneKind::kIphone ? "apple" : "android";
  return entry;
}

}  // namespace

std::vector<PhoneEntry> list_phones() {
  const Settings settings = load_settings();
  // The same snapshot serves all three steps, so a phone listed as plugged cannot also appear as
  // away.
  const std::vector<PluggedPhone> plugged = list_plugged_phones();
  const std::optional<std::string> phones = phones_folder(settings);
  std::vector<PhoneEntry> entries;
  for (const PluggedPhone& phone : plugged) {
    entries.push_back(plugged_entry(phone, settings, phones));
  }
  for (const UsbOnlyPhone& phone : usb_only_phones(plugged)) {
    entries.push_back(usb_only_entry(phone));
  }
  for (const PhoneSetting& setting : settings.phones) {
    const bool is_plugged = std::ranges::any_of(
        plugged, [&](const PluggedPhone& phone) { return phone.key == setting.key; });
    // A remembered phone with copying off is shown only while it is plugged in.
    if (setting.on && !is_plugged) entries.push_back(away_entry(setting, phones));
  }
  return entries;
}

}  // namespace hv
