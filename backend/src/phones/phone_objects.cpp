/*
 * Turns the raw objects of the portable-device layer into PhoneObject values with cleaned names.
 * list_children first collects all ids under a parent, then read_phone_object asks for the
 * properties of each, falling back to fewer properties and at last to the bare id. Failures do not
 * stop the work: they become notes in the PhoneReader, and callers get whatever could be read. The
 * name functions at the end need no phone and depend only on their input.
 */
#include "phones/phone_objects.h"

#include <cstdio>
#include <utility>

#include "engine/file_copy.h"
#include "platform/devices.h"
#include "util/unicode.h"

namespace hv {

namespace pd = platform;

namespace {

constexpr size_t kBatch = 64;

const std::vector<pd::DeviceKey> kFullKeys = {
    pd::DeviceKey::kObjectName, pd::DeviceKey::kOriginalFileName, pd::DeviceKey::kContentType,
    pd::DeviceKey::kObjectFormat, pd::DeviceKey::kObjectSize};
// The second try, for objects whose full request fails; without the other keys the size reads as 0
// and the format as empty.
const std::vector<pd::DeviceKey> kShortKeys = {pd::DeviceKey::kObjectName,
                                               pd::DeviceKey::kContentType};

std::string error_text(const pd::DeviceError& e) { return pd::device_error_text(e.code); }

// U+0000-U+001F and U+007F-U+009F; the latter two bytes long in UTF-8 from U+0080.
bool is_control_at(std::string_view s, size_t i, size_t* len) {
  // Writes the length only when it returns true. The bytes C2 85 (U+0085) give 2, while C2 A9
  // (U+00A9) is no control character and returns false.
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == 0x7F) return (*len = 1), true;
  if (c == 0xC2 && i + 1 < s.size()) {
    auto d = static_cast<unsigned char>(s[i + 1]);
    if (d >= 0x80 && d <= 0x9F) return (*len = 2), true;
  }
  return false;
}

bool is_reserved(char c) {
  return std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos;
}

}  // namespace

std::string text_value(const pd::DeviceValues& values, pd::DeviceKey key) {
  auto it = values.find(key);
  if (it == values.end()) return {};
  // A value of another type gives a null pointer here and is treated like a missing one.
  const auto* text = std::get_if<std::string>(&it->second);
  return text ? utf8_lossy(*text) : std::string{};
}

uint64_t number_value(const pd::DeviceValues& values, pd::DeviceKey key) {
  auto it = values.find(key);
  if (it == values.end()) return 0;
  const auto* n = std::get_if<uint64_t>(&it->second);
  return n ? *n : 0;
}

void PhoneReader::add_note(std::string note) {
  // The first notes are kept and later ones dropped, so the earliest failures remain to be read.
  if (notes_.size() < kMostReaderNotes) notes_.push_back(std::move(note));
}

Result<std::unique_ptr<pd::PortableDevice>> open_phone(std::string_view device_id) {
  auto device = pd::devices().open_portable_device(device_id);
  if (!device) return fail(error_text(device.error()));
  return std::move(*device);
}

std::vector<PhoneObject> list_children(PhoneReader& reader, std::string_view parent) {
  std::vector<PhoneObject> out;
  auto list = reader.device().enum_objects(parent);
  if (!list) {
    reader.add_note("list " + std::string(parent) + ": " + error_text(list.error()));
    return out;
  }
  std::vector<std::string> ids;
  size_t batch = kBatch;
  for (;;) {
    auto got = (*list)->next(batch);
    bool none = got.ids.empty();
    // Ids are kept even when the same request reports a failure, so a partial answer is not lost.
    for (auto& id : got.ids) ids.push_back(std::move(id));
    if (pd::hr::failed(got.code)) {
      auto text = pd::device_error_text(got.code);
      // Holds at most once per list, as the batch is 1 afterwards; a second failure ends the loop.
      if (none && batch == kBatch) {
        // Some devices fail a large request outright yet hand out ids one at a time.
        reader.add_note("list " + std::string(parent) + " by " + std::to_string(kBatch) + ": " +
                        text);
        batch = 1;
        continue;
      }
      reader.add_note("list " + std::string(parent) + ": " + text);
      break;
    }
    // An answer without ids also ends the loop, or a device that keeps reporting success with
    // nothing would hold it forever.
    if (got.code != pd::hr::kOk || none) break;
  }
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(read_phone_object(reader, id));
  return out;
}

bool has_children(PhoneReader& reader, std::string_view id) {
  auto list = reader.device().enum_objects(id);
  // A failed request counts as no child, so the object is then taken for a file.
  if (!list) return false;
  return !(*list)->next(1).ids.empty();
}

PhoneObject read_phone_object(PhoneReader& reader, std::string_view id) {
  PhoneObject obj;
  obj.id = std::string{id};
  auto values = reader.device().get_values(id, kFullKeys);
  if (!values) {
    reader.add_note("read " + std::string(id) + ": " + error_text(values.error()));
    values = reader.device().get_values(id, kShortKeys);
    if (!values) {
      // With no properties at all the id stands in for the name, and only having children makes
      // the object a folder.
      obj.raw_name = std::string{id};
      obj.name = phone_folder_name(id);
      obj.is_folder = has_children(reader, id);
      return obj;
    }
  }
  auto content = text_value(*values, pd::DeviceKey::kContentType);
  auto format = text_value(*values, pd::DeviceKey::kObjectFormat);
  // Storage is decided first, and the folder test excludes it, so an object is never both.
  obj.is_storage = content == pd::kContentFunctionalObject;
  obj.is_folder =
      !obj.is_storage && (content == pd::kContentFolder || format == pd::kFormatAssociation);
  std::string name;
  // Files prefer their original file name; folders and storages, and files without one, use the
  // object name.
  if (!obj.is_folder && !obj.is_storage)
    name = text_value(*values, pd::DeviceKey::kOriginalFileName);
  if (name.empty()) name = text_value(*values, pd::DeviceKey::kObjectName);
  obj.size = number_value(*values, pd::DeviceKey::kObjectSize);
  // A sizeless object with a dotless name may be a folder the phone did not mark as one.
  if (!obj.is_folder && !obj.is_storage && obj.size == 0 && !name.empty() &&
      name.find('.') == std::string::npos) {
    obj.is_folder = has_children(reader, id);
  }
  // Cleaned before the move below empties the text.
  obj.name = phone_folder_name(name);
  obj.raw_name = std::move(name);
  return obj;
}

// For example " a:b?. " becomes " a_b_. ", then "a_b_." after trimming and "a_b_" once the dot is
// gone.
std::string phone_folder_name(std::string_view name) {
  std::string valid = utf8_lossy(name);
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    size_t len = 1;
    // A two-byte control character sets the length to 2 and gives one "_". Other multi-byte
    // characters pass through byte by byte, as the reserved ones are all ASCII.
    if (is_control_at(valid, i, &len) || is_reserved(valid[i])) {
      out += '_';
    } else {
      out += valid[i];
    }
    i += len;
  }
  out = trim_white(out);
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

std::string fit_name(std::string_view name, size_t max_bytes) {
  if (name.size() <= max_bytes) return std::string(name);
  // FNV-1a of the whole name, folded to 32 bits: short, and the same from run to run.
  uint64_t hash = 14695981039346656037ULL;
  for (unsigned char c : name) hash = (hash ^ c) * 1099511628211ULL;
  char tail[10];
  std::snprintf(tail, sizeof tail, "~%08x", static_cast<unsigned>((hash >> 32) ^ hash));
  // The tail is 9 bytes without its final NUL, so a limit of 20 leaves at most 11 for the start.
  // Below 9 the unsigned subtraction would wrap, hence the lower bound on the limit.
  return std::string(utf8_prefix(name, max_bytes - (sizeof tail - 1))) + tail;
}

}  // namespace hv
