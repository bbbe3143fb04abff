/*
 * Writes the Apple half of the phone report by walking towards an iPhone's photos one step at a
 * time: service probe, device list, pair record, lockdown values, file service. The helpers append
 * to one shared string and turn errors into lines of text, so what was learned before a failed
 * step stays in the report. The limits are read once at the start and handed down to the steps.
 * phone_report puts the portable-device section in front.
 */
#include "phones/phone_report_apple.h"

#include <arpa/inet.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "device_link/afc.h"
#include "device_link/lockdown.h"
#include "device_link/usbmuxd.h"
#include "phones/apple_link.h"
#include "phones/iphone_files_report.h"
#include "phones/phone_report_devices.h"
#include "platform/desktop.h"
#include "util/system_texts.h"

namespace hv {

namespace dl = device_link;

namespace {

// "USB", "Wi-Fi 192.168.1.20" or the service's own word.
std::string connection_text(const dl::UsbmuxdConnectionType& type) {
  using Kind = dl::UsbmuxdConnectionType::Kind;
  if (type.kind == Kind::kUsb) return "USB";
  if (type.kind == Kind::kUnknown) return type.text;
  // INET6_ADDRSTRLEN fits the longest text of either family with its end mark, so one buffer
  // serves both. It starts zeroed, so it reads as empty text if inet_ntop writes nothing.
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(type.ipv6 ? AF_INET6 : AF_INET, type.address.data(), text, sizeof text);
  return "Wi-Fi " + std::string(text);
}

// What the user can do about a file service that would not open; "" when nothing is known.
std::string file_service_hint(std::string_view error) {
  // The search is case-sensitive: "Pair" does not match the lower-case "pairing", so the phone's
  // own sentence needs its own test below.
  auto has = [&](std::string_view word) { return error.find(word) != std::string_view::npos; };
  if (has("PasswordProtected")) return " The iPhone is locked: unlock it and try again.";
  // A missing pair record on the phone's side reads "device does not have pairing file".
  if (has("InvalidHostID") || has("Pair") || has("does not have pairing file")) {
    return " It does not trust this PC: unplug it, unlock it, plug it in and tap Trust.";
  }
  return {};
}

// A missing pair record does not end the phone's block: the caller goes on, and the later steps
// report their own errors.
void append_trust(const dl::UsbmuxdDevice& device, const AppleLimits& limits, std::string& out) {
  Result<bool> record = check_pair_record(limits, device.udid);
  out += record ? "   trusts this PC: yes (pair record found)\n"
                : "   trusts this PC: NO pair record (" + record.error() + "). " +
                      std::string(iphone_trust_text(platform::desktop().system())) + "\n";
}

// Each value under its own limit; a late one has closed the connection, so the keys after it
// fail at once rather than read its answer.
std::string phone_values(dl::LockdownClient& lockdown, const AppleLimits& limits) {
  std::string items;
  for (std::string_view key : {"DeviceName", "ProductType", "ProductVersion"}) {
    // A key that fails is left out and the others are still joined, as in "DeviceName Phone,
    // ProductVersion 17.5".
    if (Result<std::string> text = ask_value(lockdown, key, limits)) {
      items += (items.empty() ? "" : ", ") + std::string(key) + " " + *text;
    }
  }
  return items.empty() ? "(it did not say)" : items;
}

void append_files(const dl::UsbmuxdProvider& provider, const AppleLimits& limits,
                  std::string& out) {
  // Used once here and then handed to the session, so the limit is held by value and the provider
  // by reference. The provider must outlive both; it is a local of append_iphone, which waits for
  // this function.
  auto open = [&provider, seconds = limits.file_service]() {
    return with_timeout(seconds, [&](dl::Deadline d) { return dl::open_afc_service(provider, d); });
  };
  auto afc = open();
  if (!afc) {
    out += "   photos: could not open its files (" + afc.error() + ")." +
           file_service_hint(afc.error()) + "\n";
    return;
  }
  AfcSession session(std::move(*afc), open);
  iphone_files_report(session, out);
}

void append_iphone(const dl::UsbmuxdDevice& device, const AppleLimits& limits, std::string& out) {
  out += "\n   -- iPhone " + device.udid + " (" + connection_text(device.connection_type) + ")\n";
  // Only USB phones go through the steps below; one on Wi-Fi or an unknown link gets just its
  // heading line.
  if (device.connection_type.kind != dl::UsbmuxdConnectionType::Kind::kUsb) return;
  append_trust(device, limits, out);
  const dl::UsbmuxdProvider provider = provider_for(device);
  {
    // The inner block destroys the lockdown client before the file service is opened, so this
    // function does not hold both at once. When lockdown fails, the files are not tried either.
    auto lockdown = with_timeout(limits.lockdown,
                                 [&](dl::Deadline d) { return dl::connect_lockdown(provider, d); });
    if (!lockdown) {
      out += "   could not talk to it: " + lockdown.error() + "\n";
      return;
    }
    out += "   phone: " + phone_values(*lockdown, limits) + "\n";
  }
  append_files(provider, limits, out);
}

}  // namespace

std::string apple_service_report() {
  const AppleLimits limits = apple_limits();
  const SystemKind system = platform::desktop().system();
  std::string out = "\n== " + std::string(apple_service_heading_text(system)) + "\n";
  if (!probe_apple_service(limits.span(limits.report_probe))) {
    return out + "   service: NOT running. " + std::string(apple_service_missing_text(system)) +
           "\n";
  }
  out += "   service: running\n";
  auto devices = list_apple_devices(limits);
  if (!devices) return out + "   could not ask it for devices: " + devices.error() + "\n";
  out += "   iPhones it sees: " + std::to_string(devices->size()) + "\n";
  for (const auto& device : *devices) append_iphone(device, limits, out);
  return out;
}

std::string phone_report() {
  std::string devices;
  // `devices` is assigned only when the section returns whole, so a throw loses that entire
  // section, not just its tail.
  try {
    devices = portable_devices_report();
  } catch (...) {
    // The Apple section is still worth having.
    devices.clear();
  }
  return devices + apple_service_report();
}

}  // namespace hv
