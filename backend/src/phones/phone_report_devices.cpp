/*
 * Writes the portable-device section: USB ids that look like phones, then for each portable device
 * its names, a few facts and a shallow tree of its contents. One string is passed down through
 * append_device and phone_tree, so lines appear in the order the phone is read. One PhoneReader
 * serves all listings of a device, and its notes are printed once those are done. The caps bound
 * the depth and the names written, not how many children a listing returns.
 */
#include "phones/phone_report_devices.h"

#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "phones/apple_link.h"
#include "phones/phone_discovery.h"
#include "phones/usb_brands.h"
#include "platform/desktop.h"
#include "platform/devices.h"
#include "util/system_texts.h"
#include "util/unicode.h"

namespace hv {

namespace pd = platform;

namespace {

constexpr size_t kMostTopObjects = 6;
constexpr size_t kMostNamedFolders = 8;
constexpr size_t kMostExampleFiles = 3;
// Depth 2 means three listings down, at depths 2, 1 and 0. With 8 folders named at each step, one
// top object costs at most 1 + 8 + 64 = 73 listings, and the 6 top objects 438, so raising either
// figure multiplies the time spent on a slow phone.
constexpr unsigned kTreeDepth = 2;
constexpr unsigned kTreeLevel = 2;

// Storages count as folders throughout the tree: they are included in the "folder(s)" figure and
// are gone into like folders.
bool is_container(const PhoneObject& obj) { return obj.is_folder || obj.is_storage; }

std::string kind_word(const PhoneObject& obj) {
  return obj.is_storage ? "storage" : obj.is_folder ? "folder" : "file";
}

// Exactly four hexadecimal characters.
std::optional<uint16_t> hex4(std::string_view text) {
  uint16_t value = 0;
  // from_chars stops quietly at the first character that is no digit: "12g4" gives 0x12 without an
  // error, and only the end test refuses it. The size test refuses short and long texts such as
  // "4e8".
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (text.size() != 4 || ec != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// Apple's devices all count; other makers' only for their phones' product ids.
bool looks_like_phone(std::string_view id) {
  std::string lower = ascii_lower(id);
  // Tested on the whole id before it is cut, so an Apple id passes even when no product id
  // follows.
  if (lower.find("vid_05ac") != std::string::npos) return true;
  auto vid_pid = vid_pid_from_id(lower);
  if (!vid_pid) return false;
  // "vid_XXXX&pid_YYYY"
  auto vendor = hex4(std::string_view(*vid_pid).substr(4, 4));
  // In "vid_04e8&pid_6860" the vendor digits start at 4 and the product digits at 13.
  // vid_pid_from_id returns at least 17 bytes, so neither substr can start past the end.
  auto product = hex4(std::string_view(*vid_pid).substr(13, 4));
  return vendor && product && usb_phone_brand(*vendor, *product).has_value();
}

void append_usb_phones(std::string& out) {
  for (const auto& id : usb_device_ids()) {
    if (looks_like_phone(id)) out += "USB: " + id + "\n";
  }
}

void append_device_facts(pd::PortableDevice& device, std::string& out) {
  auto values = device.get_values(pd::kDeviceObjectId,
                                  {pd::DeviceKey::kDeviceModel, pd::DeviceKey::kDeviceProtocol,
                                   pd::DeviceKey::kDeviceFirmwareVersion});
  if (!values) return;
  out += "   model: " + text_value(*values, pd::DeviceKey::kDeviceModel) +
         " | protocol: " + text_value(*values, pd::DeviceKey::kDeviceProtocol) +
         " | firmware: " + text_value(*values, pd::DeviceKey::kDeviceFirmwareVersion) + "\n";
}

// ", 47 GB used of 64 GB" for a storage that tells its capacity, else nothing.
std::string storage_use(pd::PortableDevice& device, const PhoneObject& obj) {
  auto values = device.get_values(
      obj.id, {pd::DeviceKey::kStorageCapacity, pd::DeviceKey::kStorageFreeSpace});
  if (!values) return {};
  uint64_t capacity = number_value(*values, pd::DeviceKey::kStorageCapacity);
  uint64_t free = number_value(*values, pd::DeviceKey::kStorageFreeSpace);
  if (capacity == 0) return {};
  // The numbers are unsigned, so a free figure above the capacity would wrap to a huge one; it
  // counts as nothing used.
  uint64_t used = free > capacity ? 0 : capacity - free;
  constexpr uint64_t kGb = 1'000'000'000;
  // Division rounds down: 64,000,000,000 bytes with 16,500,000,000 free reads "47 GB used of 64
  // GB".
  return ", " + std::to_string(used / kGb) + " GB used of " + std::to_string(capacity / kGb) +
         " GB";
}

void append_device(std::string_view id, std::string& out) {
  auto facts = pd::devices().portable_device_facts(id);
  out += "\n== " + device_manager_text(facts.friendly_name) + " (" +
         device_manager_text(facts.manufacturer) + ")\n   id: " + std::string(id) + "\n";
  auto device = open_phone(id);
  if (!device) {
    out += "   could not open: " + device.error() + "\n";
    return;
  }
  {
    // The inner block ends the reader's life before the device it works on is closed.
    PhoneReader reader(**device);
    append_device_facts(**device, out);
    auto top = list_children(reader, pd::kDeviceObjectId);
    out += "   top level: " + std::to_string(top.size()) + " object(s)\n";
    for (size_t i = 0; i < top.size() && i < kMostTopObjects; ++i) {
      out += "   [" + kind_word(top[i]) + "] " + top[i].name + storage_use(**device, top[i]) + "\n";
      phone_tree(reader, top[i].id, kTreeDepth, kTreeLevel, out);
    }
    if (!reader.notes().empty()) {
      out += "   " + std::string(device_notes_text(pd::desktop().system()));
      for (size_t i = 0; i < reader.notes().size(); ++i) {
        out += (i ? "; " : "") + reader.notes()[i];
      }
      out += "\n";
    }
  }
  (*device)->close();
}

}  // namespace

std::string portable_devices_report() {
  std::string out = "Holvanta Backup " HV_VERSION " phone report\n";
  out += std::string("Apple USB driver (usbaapl64.sys): ") +
         (apple_driver_present() ? "installed" : "not installed") + "\n";
  append_usb_phones(out);
  auto ids = pd::devices().portable_device_ids();
  // Only this error ends the section; any other failure goes on as an empty list and reads
  // "Portable devices: 0".
  if (!ids && ids.error().code == pd::hr::kClassNotRegistered) {
    return out + "Windows Portable Devices could not start.\n";
  }
  // A device list that could not be read lists no devices.
  const std::vector<std::string> none;
  const std::vector<std::string>& listed = ids ? *ids : none;
  out += "Portable devices: " + std::to_string(listed.size()) + "\n";
  for (const auto& id : listed) append_device(id, out);
  return out;
}

// The children are listed once and gone over twice, so folders with their subtrees come before the
// example files, whatever order the phone gives.
void phone_tree(PhoneReader& reader, std::string_view object_id, unsigned depth, unsigned level,
                std::string& out) {
  auto children = list_children(reader, object_id);
  std::string indent;
  for (unsigned i = 0; i < level; ++i) indent += "   ";
  if (children.empty()) {
    out += indent + "(nothing inside)\n";
    return;
  }
  size_t files = 0;
  for (const auto& child : children) files += is_container(child) ? 0 : 1;
  out += indent + std::to_string(children.size() - files) + " folder(s), " + std::to_string(files) +
         " file(s)\n";
  size_t named = 0;
  for (const auto& child : children) {
    // The cap counts folders named, not children passed, so folders that come after hundreds of
    // files are still named.
    if (!is_container(child) || named == kMostNamedFolders) continue;
    ++named;
    out += indent + "[" + kind_word(child) + "] " + child.name + "\n";
    // Tested before the subtraction because `depth` is unsigned: 0 - 1 would wrap and the walk
    // would go on to the bottom.
    if (depth != 0) phone_tree(reader, child.id, depth - 1, level + 1, out);
  }
  size_t given = 0;
  for (const auto& child : children) {
    if (is_container(child) || given == kMostExampleFiles) continue;
    ++given;
    // Rounds down, so a file under 1024 bytes reads "0 KB".
    out += indent + "  e.g. " + child.name + " (" + std::to_string(child.size / 1024) + " KB)\n";
  }
}

}  // namespace hv
