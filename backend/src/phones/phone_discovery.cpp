/*
 * Turns the portable device ids the platform reports into phone records with a short key that
 * finds the same phone again. Each record joins the device manager's texts, the model and serial
 * read from the opened device, and the USB serial cut out of the id. Nothing is cached: finding a
 * phone by key lists and reads the plugged devices anew. A device that cannot be opened is still
 * listed, with an empty model and no serial of its own.
 */
#include "phones/phone_discovery.h"

#include <openssl/sha.h>

#include <utility>

#include "phones/phone_objects.h"
#include "platform/devices.h"
#include "util/unicode.h"

namespace hv {

namespace pd = platform;

namespace {

struct DeviceIdentity {
  std::string model;
  std::string serial;
};

// The model and serial number the phone's DEVICE object gives; empty when it cannot be read.
DeviceIdentity read_identity(std::string_view id) {
  DeviceIdentity out;
  auto device = pd::devices().open_portable_device(id);
  if (!device) return out;
  auto values = (*device)->get_values(
      pd::kDeviceObjectId, {pd::DeviceKey::kDeviceModel, pd::DeviceKey::kDeviceSerialNumber});
  // A failed read leaves both texts empty, and the device is still closed below.
  if (values) {
    out.model = text_value(*values, pd::DeviceKey::kDeviceModel);
    out.serial = text_value(*values, pd::DeviceKey::kDeviceSerialNumber);
  }
  (*device)->close();
  return out;
}

// Apple words in either text decide first. Any other text that is not blank counts as Android, so
// kOther is left for a device with neither manufacturer nor name.
PhoneKind phone_kind(std::string_view manufacturer, std::string_view name) {
  std::string text = to_lower(std::string(manufacturer) + " " + std::string(name));
  for (std::string_view word : {"apple", "iphone", "ipad"}) {
    if (text.find(word) != std::string::npos) return PhoneKind::kIphone;
  }
  return trim_white(text).empty() ? PhoneKind::kOther : PhoneKind::kAndroid;
}

// Takes the steadiest identity at hand: the USB serial for an iPhone, then the device's own serial
// with maker and model, and last the device id. Changing any of these texts changes the key, and
// looks stored under the old one are no longer found.
std::string key_text(const PluggedPhone& phone, std::string_view serial) {
  if (phone.kind == PhoneKind::kIphone && phone.usb_serial) return "apple|" + *phone.usb_serial;
  if (!serial.empty()) return phone.manufacturer + "|" + phone.model + "|" + std::string(serial);
  return to_lower(phone.id);
}

std::optional<PluggedPhone> read_plugged_phone(const std::string& id) {
  // Judged by the id alone, so these devices are skipped before anything is opened.
  if (ascii_lower(id).find("wpdbusenum") != std::string::npos) return std::nullopt;
  auto facts = pd::devices().portable_device_facts(id);
  PluggedPhone phone;
  phone.id = id;
  std::string name = device_manager_text(facts.friendly_name);
  if (name.empty()) name = device_manager_text(facts.description);
  phone.manufacturer = device_manager_text(facts.manufacturer);
  auto identity = read_identity(id);
  phone.model = identity.model;
  phone.kind = phone_kind(phone.manufacturer, name);
  phone.usb_serial = usb_serial_from_id(id);
  phone.key = phone_key(key_text(phone, identity.serial));
  phone.name = !name.empty() ? name : !phone.model.empty() ? phone.model : "Phone";
  return phone;
}

}  // namespace

// Trailing NULs go before the trim, so that blanks standing in front of them can be trimmed too.
std::string device_manager_text(std::string_view text) {
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return trim_white(utf8_lossy(text));
}

// Keeps the first 8 of the 32 digest bytes as 16 lowercase hex digits, high half first: the byte
// 0xA7 becomes "a7".
std::string phone_key(std::string_view key_text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key_text.data()), key_text.size(), digest);
  std::string out;
  constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

std::vector<PluggedPhone> list_plugged_phones() {
  std::vector<PluggedPhone> out;
  auto ids = pd::devices().portable_device_ids();
  // A failed listing looks the same to callers as no phone plugged in.
  if (!ids) return out;
  for (const auto& id : *ids) {
    if (auto phone = read_plugged_phone(id)) out.push_back(std::move(*phone));
  }
  return out;
}

std::optional<PluggedPhone> find_plugged_phone(std::string_view key) {
  for (PluggedPhone& phone : list_plugged_phones()) {
    if (phone.key == key) return std::move(phone);
  }
  return std::nullopt;
}

// Counts the storages and folders directly under the device object. 0 means either that the phone
// could not be opened or that it shows none yet.
uint64_t phone_ready(std::string_view device_id) {
  auto device = open_phone(device_id);
  if (!device) return 0;
  uint64_t count = 0;
  {
    // The inner block ends the reader's life before the device it refers to is closed.
    PhoneReader reader(**device);
    for (const auto& obj : list_children(reader, pd::kDeviceObjectId)) {
      if (obj.is_folder || obj.is_storage) ++count;
    }
  }
  (*device)->close();
  return count;
}

// "usb#vid_1234&pid_5678#ABC123#..." gives "abc123"; the text is lowercased first, so the case of
// the id does not matter.
std::optional<std::string> usb_serial_from_id(std::string_view id) {
  std::string lower = to_lower(id);
  size_t start = lower.find("usb#vid_");
  if (start == std::string::npos) return std::nullopt;
  size_t ids_begin = start + 4;  // after "usb#"
  size_t ids_end = lower.find('#', ids_begin);
  if (ids_end == std::string::npos) return std::nullopt;
  std::string_view ids = std::string_view(lower).substr(ids_begin, ids_end - ids_begin);
  size_t serial_end = lower.find('#', ids_end + 1);
  std::string serial = lower.substr(
      ids_end + 1, serial_end == std::string::npos ? std::string::npos : serial_end - ids_end - 1);
  // An id with "&mi_" names one interface of a device, and Windows puts "&" into the instance ids
  // it makes up itself, so neither holds a real serial.
  if (ids.find("&mi_") != std::string_view::npos || serial.empty() ||
      serial.find('&') != std::string::npos) {
    return std::nullopt;
  }
  return serial;
}

}  // namespace hv
