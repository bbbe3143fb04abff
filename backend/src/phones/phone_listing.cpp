/*
 * Finds the user's photos and videos on a phone and reduces them to counts and dates.
 * list_phone_photos opens the connection, takes the storages at the top and lets list_storage
 * choose which folders to descend into; walk_phone_folder then adds the files, depth first. One
 * PhoneReader goes through all these calls and gathers the notes of failed requests, which end up
 * in the listing's shown text. summarize_listing works later on the finished listing alone,
 * without the phone.
 */
#include "phones/phone_listing.h"

#include <array>
#include <utility>

#include "platform/desktop.h"
#include "platform/portable_devices.h"
#include "util/system_texts.h"
#include "util/unicode.h"

namespace hv {
namespace {

namespace pd = platform;

constexpr std::array<std::string_view, 6> kPhotoFolders = {"DCIM",     "Pictures",  "Movies",
                                                           "Download", "Documents", "Recordings"};
// The steps below "Android", in order from the top; each must be found inside the one before.
constexpr std::array<std::string_view, 4> kWhatsAppPath = {"media", "com.whatsapp", "WhatsApp",
                                                           "Media"};
constexpr std::array<std::string_view, 15> kMediaExtensions = {
    "jpg", "jpeg", "heic", "heif", "png", "gif", "webp", "dng",
    "raw", "mp4",  "mov",  "m4v",  "3gp", "avi", "mkv"};
constexpr size_t kShownChildren = 5;

bool is_photo_folder(std::string_view name) {
  for (std::string_view known : kPhotoFolders) {
    if (equals_ascii_ci(name, known)) return true;
  }
  return false;
}

std::vector<std::string> joined(const std::vector<std::string>& path, const std::string& name) {
  // A folder without a name adds nothing to the path.
  std::vector<std::string> out = path;
  if (!name.empty()) out.push_back(name);
  return out;
}

std::string join_texts(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// "{storage}: {first five names}", or "{storage} (empty)".
std::string shown_part(const std::string& storage, const std::vector<PhoneObject>& children) {
  std::vector<std::string> names;
  for (const PhoneObject& child : children) {
    // Only named children count towards the five, so nameless ones at the front do not use up the
    // places.
    if (names.size() == kShownChildren) break;
    if (!child.name.empty()) names.push_back(child.name);
  }
  if (names.empty()) return storage + " (empty)";
  return storage + ": " + join_texts(names, ", ");
}

// From a folder named "Android" down its WhatsApp media path; the files of its last folder.
void follow_whatsapp(PhoneReader& reader, const PhoneObject& android, std::vector<std::string> path,
                     std::vector<PhoneFile>& files) {
  // An own copy of the id, because the children it comes from are destroyed at the end of each
  // round.
  std::string id = android.id;
  for (std::string_view step : kWhatsAppPath) {
    const PhoneObject* next = nullptr;
    std::vector<PhoneObject> children = list_children(reader, id);
    for (const PhoneObject& child : children) {
      if (child.is_folder && !child.is_storage && equals_ascii_ci(child.name, step)) {
        next = &child;
        break;
      }
    }
    // One missing step ends the search with no files added, as on a phone without WhatsApp.
    if (!next) return;
    id = next->id;
    path.push_back(next->name);
  }
  // The path now holds the storage, "Android" and the four steps as the phone spells them; the
  // depth count starts afresh at this last folder.
  walk_phone_folder(reader, id, path, files, 0);
}

void list_storage(PhoneReader& reader, const PhoneObject& storage, PhoneListing& listing,
                  std::vector<std::string>& shown) {
  std::string name = storage.name.empty() ? "Storage" : storage.name;
  const std::vector<std::string> path = {name};
  std::vector<PhoneObject> children = list_children(reader, storage.id);
  shown.push_back(shown_part(name, children));
  // Settled over all children before any is walked, since one known folder changes the choice for
  // every other. With "DCIM" and "Music" present only "DCIM" is walked; with "Music" alone,
  // "Music" is walked.
  bool has_known = false;
  for (const PhoneObject& child : children) {
    if (child.is_folder && is_photo_folder(child.name)) has_known = true;
  }
  for (const PhoneObject& child : children) {
    if (child.is_storage) continue;
    if (!child.is_folder) {
      // Loose files at the top of a storage are taken only when they are media, while the walked
      // folders give every file with a usable name.
      if (!child.name.empty() && is_media_name(child.name)) {
        listing.files.push_back({child.id, joined(path, child.name), child.size, child.raw_name});
      }
      continue;
    }
    // Tested before the general rule, so "Android" is never walked whole, even on a storage
    // without a known photo folder.
    if (equals_ascii_ci(child.name, "Android")) {
      follow_whatsapp(reader, child, joined(path, child.name), listing.files);
    } else if (has_known ? is_photo_folder(child.name)
                         : child.name.empty() || child.name[0] != '.') {
      walk_phone_folder(reader, child.id, joined(path, child.name), listing.files, 0);
    }
  }
}

void add_storage_sizes(pd::PortableDevice& device, const std::vector<PhoneObject>& storages,
                       PhoneListing& listing) {
  const std::vector<pd::DeviceKey> keys = {pd::DeviceKey::kStorageCapacity,
                                           pd::DeviceKey::kStorageFreeSpace};
  for (const PhoneObject& storage : storages) {
    pd::DeviceResult<pd::DeviceValues> values = device.get_values(storage.id, keys);
    // A storage that does not answer adds nothing to either total, and the others still count.
    if (!values) continue;
    listing.storage_total += number_value(*values, pd::DeviceKey::kStorageCapacity);
    listing.storage_free += number_value(*values, pd::DeviceKey::kStorageFreeSpace);
  }
}

}  // namespace

std::string PhoneFile::path() const { return join_texts(parts, "\\"); }

const std::string& PhoneFile::name() const {
  // Static, so the returned reference stays valid when the file has no parts.
  static const std::string kNone;
  return parts.empty() ? kNone : parts.back();
}

ListingSummary summarize_listing(const PhoneListing& listing) {
  ListingSummary sum;
  for (const PhoneFile& file : listing.files) {
    ++sum.files;
    sum.bytes += file.size;
    // Other files count in files and bytes but never set the oldest or newest month.
    if (!is_media_name(file.name())) continue;
    ++sum.media;
    std::optional<std::string> month = media_month(file.parts);
    if (!month) continue;
    // Comparing as text gives date order because years have four digits and months two: "2023-09"
    // sorts before "2023-10".
    if (sum.oldest.empty() || *month < sum.oldest) sum.oldest = *month;
    if (sum.newest.empty() || *month > sum.newest) sum.newest = *month;
  }
  sum.storage_total = listing.storage_total;
  sum.storage_free = listing.storage_free;
  return sum;
}

Result<PhoneListing> list_phone_photos(std::string_view device_id) {
  Result<std::unique_ptr<pd::PortableDevice>> device = open_phone(device_id);
  if (!device) return fail("Could not open the phone (" + device.error() + ").");
  // The reader only points at the connection, so the device must stay alive for as long as
  // requests go through it.
  PhoneReader reader(**device);
  PhoneListing listing;
  std::vector<PhoneObject> storages;
  for (PhoneObject& top : list_children(reader, pd::kDeviceObjectId)) {
    // Files lying beside the storages are left out; a plain folder at the top is treated as a
    // storage.
    if (top.is_folder || top.is_storage) storages.push_back(std::move(top));
  }
  // Zero here means the phone opened but showed nothing, which phone_look.cpp reports as not
  // sharing yet.
  listing.storages = storages.size();
  std::vector<std::string> shown;
  for (const PhoneObject& storage : storages) list_storage(reader, storage, listing, shown);
  // Still needs the open connection, so it comes before the close; the notes read afterwards live
  // in the reader.
  add_storage_sizes(**device, storages, listing);
  (*device)->close();
  if (!reader.notes().empty()) {
    shown.push_back(std::string(device_notes_text(pd::desktop().system())) +
                    join_texts(reader.notes(), "; "));
  }
  listing.shown = join_texts(shown, "; ");
  return listing;
}

void walk_phone_folder(PhoneReader& reader, std::string_view id,
                       const std::vector<std::string>& path, std::vector<PhoneFile>& files,
                       int depth) {
  // The walked folder has depth 0, so one 24 levels below it is still listed and one 25 levels
  // below returns here. This also bounds the recursion.
  if (depth > kDeepestPhoneFolder) return;
  for (const PhoneObject& child : list_children(reader, id)) {
    // Skipping a folder here drops everything beneath it as well.
    if (child.name.empty() || child.name[0] == '.' || child.is_storage) continue;
    if (child.is_folder) {
      walk_phone_folder(reader, child.id, joined(path, child.name), files, depth + 1);
    } else {
      files.push_back({child.id, joined(path, child.name), child.size, child.raw_name});
    }
  }
}

bool is_media_name(std::string_view name) {
  std::string lower = to_lower(name);
  size_t dot = lower.rfind('.');
  // A name without a dot has no extension; one ending in a dot has an empty one, which matches
  // nothing in the table.
  if (dot == std::string::npos) return false;
  std::string_view ext = std::string_view(lower).substr(dot + 1);
  for (std::string_view known : kMediaExtensions) {
    if (ext == known) return true;
  }
  return false;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads only the first six digits of each run. "IMG_20240315_101500" gives 2024 and 03, so
// "2024-03"; in "99999999_202311" the first run fails as year 9999 and the second gives "2023-11".
std::optional<std::string> month_in(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (!is_digit(text[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    // The index already stands past the run, so the search goes on behind it; a counter such as
    // "0001" is too short to be a date.
    if (i - start < 6) continue;
    // Exactly four ASCII digits go in, so the conversion can neither fail nor overflow.
    int year = std::stoi(std::string(text.substr(start, 4)));
    int month = std::stoi(std::string(text.substr(start + 4, 2)));
    if (year >= 1995 && year <= 2100 && month >= 1 && month <= 12) {
      std::string out = std::to_string(year) + "-";
      if (month < 10) out += "0";
      return out + std::to_string(month);
    }
  }
  return std::nullopt;
}

}  // namespace

// Counts back from the file name. For "DCIM", "202403_a", "IMG_0001.JPG" the file name gives no
// month and the folder gives "2024-03". Paths with fewer than three parts simply end sooner.
std::optional<std::string> media_month(const std::vector<std::string>& parts) {
  for (size_t k = 0; k < 3 && k < parts.size(); ++k) {
    if (auto month = month_in(parts[parts.size() - 1 - k])) return month;
  }
  return std::nullopt;
}

}  // namespace hv
