// Reading a phone's objects through the portable-device layer: one read-only connection per
// operation, the objects under an object with their cleaned names and sizes, and the notes
// that failed requests leave. Nothing is kept between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/portable_devices.h"
#include "util/result.h"

namespace hv {

// One object on a phone: a storage, a folder or a file.
struct PhoneObject {
  std::string id;
  std::string name;   // cleaned by phone_folder_name; may be empty
  uint64_t size = 0;  // 0 when unknown
  bool is_folder = false;
  bool is_storage = false;
  std::string raw_name;  // the name as the phone gave it; orders names that clean alike
  bool operator==(const PhoneObject&) const = default;
};

inline constexpr size_t kMostReaderNotes = 12;

// What reading the objects of one open phone needs, with the notes of failed requests (at
// most 12). Used by one thread; the connection belongs to the caller and must outlive it.
class PhoneReader {
 public:
  explicit PhoneReader(platform::PortableDevice& device) : device_(&device) {}

  platform::PortableDevice& device() { return *device_; }
  const std::vector<std::string>& notes() const { return notes_; }
  // Appends a note unless 12 are already kept.
  void add_note(std::string note);

 private:
  platform::PortableDevice* device_;
  std::vector<std::string> notes_;
};

// A text the device gave for `key`, invalid UTF-8 replaced; "" when it gave none or no text.
std::string text_value(const platform::DeviceValues& values, platform::DeviceKey key);

// A number the device gave for `key`; 0 when it gave none or no number.
uint64_t number_value(const platform::DeviceValues& values, platform::DeviceKey key);

// A read-only connection to the phone with this device id, or the system's error text.
Result<std::unique_ptr<platform::PortableDevice>> open_phone(std::string_view device_id);

// The objects directly under `parent`, in the phone's order. Never fails: failed requests
// become notes and shorten or empty the list.
std::vector<PhoneObject> list_children(PhoneReader& reader, std::string_view parent);

// Whether the object has at least one child. Leaves no note.
bool has_children(PhoneReader& reader, std::string_view id);

// One object read afresh. Never fails.
PhoneObject read_phone_object(PhoneReader& reader, std::string_view id);

// A name made safe as a Windows file or folder name: control characters and <>:"/\|?* become
// "_", white space is trimmed at both ends, then every trailing "." removed. May be empty.
std::string phone_folder_name(std::string_view name);

// `name` when it has at most `max_bytes` bytes; else its start, cut at a character boundary,
// then "~" and 8 hex digits of a hash of the whole name, in `max_bytes` (at least 9). Two long
// names that share their start still differ, and the same name is always cut the same way.
std::string fit_name(std::string_view name, size_t max_bytes);

}  // namespace hv
