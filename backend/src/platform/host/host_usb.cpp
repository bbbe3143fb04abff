/*
 * Reads the USB devices under a sysfs folder and builds Windows-style ids for them. Both listings
 * walk the nodes in sorted order and parse device nodes with read_device; usb_device_ids also adds
 * the interfaces of devices that have more than one. A device's instance part is its serial when
 * usable, else a value derived from its node name, so it stays the same while the device keeps its
 * port.
 */
#include "platform/host/host_usb.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "util/unicode.h"

namespace hv::platform {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_attribute(const fs::path& node, const char* name) {
  std::ifstream in(node / name, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  // Reading up to a NUL takes the whole attribute, line breaks included; the trailing newline is
  // then cut.
  std::getline(in, text, '\0');
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  auto first = text.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : text.substr(first);
}

std::optional<uint32_t> read_number(const fs::path& node, const char* name, int base) {
  auto text = read_attribute(node, name);
  if (!text || text->empty()) return std::nullopt;
  char* end = nullptr;
  unsigned long v = std::strtoul(text->c_str(), &end, base);
  // The whole text must be a number: "04e8" in base 16 gives 1256, while "12 Mbps" in base 10 is
  // refused.
  if (*end != '\0') return std::nullopt;
  return static_cast<uint32_t>(v);
}

std::string hex(uint32_t v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", digits, v);
  return buf;
}

// The system makes up an instance part from the device's place on the bus when it has no
// serial it can use; a stable hash of the sysfs node gives the same per port.
uint32_t place_hash(std::string_view node) {
  uint32_t h = 2166136261u;
  for (unsigned char c : node) h = (h ^ c) * 16777619u;
  return h;
}

// Serials the system does not use as instance parts: empty, or with characters outside
// printable ASCII, or with a comma.
bool usable_serial(std::string_view serial) {
  if (serial.empty()) return false;
  // A space inside the serial makes it unusable too; spaces at either end were already cut by
  // read_attribute.
  return std::all_of(serial.begin(), serial.end(),
                     [](unsigned char c) { return c > 0x20 && c < 0x7F && c != ','; });
}

// The number after the last "." or "-" of a node name: its port.
uint32_t port_of(std::string_view node) {
  // "1-4.2" gives 2 and "1-4" gives 4; a name such as "usb1" has no separator and no leading
  // digit, so it gives 0.
  auto cut = node.find_last_of(".-");
  std::string digits(cut == std::string_view::npos ? node : node.substr(cut + 1));
  return static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, 10));
}

std::optional<UsbDevice> read_device(const fs::path& node) {
  auto vendor = read_number(node, "idVendor", 16);
  auto product = read_number(node, "idProduct", 16);
  if (!vendor || !product) return std::nullopt;
  // 09 is the USB class code for hubs, so hubs are left out.
  if (read_attribute(node, "bDeviceClass").value_or("") == "09") return std::nullopt;
  UsbDevice d;
  d.node = node.filename().string();
  d.vendor = static_cast<uint16_t>(*vendor);
  d.product = static_cast<uint16_t>(*product);
  d.bus = read_number(node, "busnum", 10).value_or(0);
  d.address = read_number(node, "devnum", 10).value_or(0);
  auto serial = read_attribute(node, "serial").value_or("");
  d.instance = usable_serial(serial)
                   ? ascii_upper(serial)
                   : "5&" + hex(place_hash(d.node), 8) + "&0&" + std::to_string(port_of(d.node));
  return d;
}

std::string vid_pid(const UsbDevice& d) {
  return "VID_" + hex(d.vendor, 4) + "&PID_" + hex(d.product, 4);
}

// Sorting puts a device before its interfaces, as "1-4" precedes "1-4:1.0", and usb_device_ids
// relies on this. A root that cannot be opened gives an empty list.
std::vector<fs::path> nodes_in_order(const std::string& root) {
  std::vector<fs::path> nodes;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root, ec)) nodes.push_back(e.path());
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

}  // namespace

std::vector<UsbDevice> usb_devices(const std::string& root) {
  std::vector<UsbDevice> out;
  for (const auto& node : nodes_in_order(root)) {
    // A colon marks an interface node, such as "1-4:1.0", not a device.
    if (node.filename().string().find(':') != std::string::npos) continue;
    if (auto d = read_device(node)) out.push_back(std::move(*d));
  }
  return out;
}

std::vector<std::string> usb_device_ids(const std::string& root) {
  std::vector<std::string> ids;
  // Interfaces are listed only for composite devices, as the system shows them.
  std::map<std::string, UsbDevice> composite;
  for (const auto& node : nodes_in_order(root)) {
    std::string name = node.filename().string();
    auto colon = name.find(':');
    if (colon == std::string::npos) {
      auto d = read_device(node);
      if (!d) continue;
      ids.push_back("USB\\" + vid_pid(*d) + "\\" + d->instance);
      if (read_number(node, "bNumInterfaces", 10).value_or(0) > 1) composite[name] = *d;
      continue;
    }
    // Finds nothing when the device has a single interface or was skipped by read_device.
    auto parent = composite.find(name.substr(0, colon));
    if (parent == composite.end()) continue;
    auto number = read_number(node, "bInterfaceNumber", 16);
    if (!number) continue;
    // For interface 1 the id goes on with "&MI_01\7&", the hash of the parent's node name, and
    // "&0&0001".
    ids.push_back("USB\\" + vid_pid(parent->second) + "&MI_" + hex(*number, 2) + "\\7&" +
                  hex(place_hash(parent->first), 8) + "&0&" + hex(*number, 4));
  }
  return ids;
}

std::optional<UsbDevice> usb_device_at(uint32_t bus, uint32_t address, const std::string& root) {
  for (auto& d : usb_devices(root)) {
    if (d.bus == bus && d.address == address) return d;
  }
  return std::nullopt;
}

}  // namespace hv::platform
