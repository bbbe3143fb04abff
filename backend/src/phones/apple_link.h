// Reaching Apple's mobile device service: the limits of every step, one blocking device-link
// step under its limit, the provider of a listed iPhone, the steps both callers ask (the device
// list, the pair-record check, one value), the service probe and the driver check. Shared by
// the iPhone facts and the phone report.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "device_link/device_socket.h"
#include "device_link/lockdown.h"
#include "device_link/usbmuxd.h"
#include "util/result.h"

namespace hv {

// Every limit of the Apple side, in the seconds the user-facing texts name, plus the length of
// one such second (tests shorten it so "no answer in 20 seconds" comes in milliseconds).
// Freshness and reuse ages are measured on the installed Unix clock and are never scaled.
struct AppleLimits {
  // iPhone facts.
  uint64_t device_list = 5;
  uint64_t pair_record = 5;
  uint64_t lockdown = 8;
  uint64_t value = 5;
  int64_t fresh_trusted = 120;  // age in seconds of facts of a reached phone that trusts the PC
  int64_t fresh_other = 8;
  // The cached service probe: its connection limit and how long its answer is reused.
  std::chrono::milliseconds probe{300};
  int64_t probe_reuse = 10;
  // The phone report.
  uint64_t report_probe = 3;
  uint64_t file_service = 15;
  uint64_t storage = 5;
  uint64_t top_folders = 5;
  uint64_t camera_folder = 10;
  uint64_t dcim_folder = 20;
  // The real length of one limit-second.
  std::chrono::milliseconds second{1000};

  // The real length of `seconds` limit-seconds.
  std::chrono::milliseconds span(uint64_t seconds) const {
    return second * static_cast<int64_t>(seconds);
  }
};

// The limits in force (a copy; safe from any thread).
AppleLimits apple_limits();

// Installs limits for one scope (tests); puts the previous ones back afterwards. Install before
// starting anything that reads them.
class ScopedAppleLimits {
 public:
  explicit ScopedAppleLimits(const AppleLimits& limits);
  ~ScopedAppleLimits();
  ScopedAppleLimits(const ScopedAppleLimits&) = delete;
  ScopedAppleLimits& operator=(const ScopedAppleLimits&) = delete;

 private:
  AppleLimits previous_;
};

// The key tying a USB serial to a listed UDID: "-" removed, the rest upper-cased.
std::string udid_key(std::string_view text);

// The marketing name of a ProductType; the ProductType itself when the table has no row.
std::string iphone_model_name(std::string_view product_type);

// Where the service listens: the machine's address, the default one when it is malformed.
device_link::UsbmuxdAddr apple_service_addr();

// "no answer in {} seconds".
std::string no_answer_text(uint64_t seconds);

// Runs one blocking device-link step with a deadline `seconds` limit-seconds from now. Gives the
// step's value, its error's display text, or no_answer_text when the limit passed first. A step
// that ran out of time has closed its sockets, so nothing late is read afterwards.
// `step` takes the Deadline and returns a device_link::Result.
template <class Step>
auto with_timeout(uint64_t seconds, Step&& step)
    -> Result<std::decay_t<decltype(std::forward<Step>(step)(device_link::Deadline{}).value())>> {
  using Value = std::decay_t<decltype(std::forward<Step>(step)(device_link::Deadline{}).value())>;
  const device_link::Deadline deadline = device_link::deadline_in(apple_limits().span(seconds));
  auto outcome = std::forward<Step>(step)(deadline);
  if (outcome) return Result<Value>(std::move(outcome).value());
  const device_link::DeviceLinkError& error = outcome.error();
  const bool out_of_time = device_link::Clock::now() >= deadline ||
                           (error.kind == device_link::DeviceLinkErrorKind::kSocketIo &&
                            error.io == std::errc::timed_out);
  if (out_of_time) return fail(no_answer_text(seconds));
  return fail(device_link::fmt_device_link_error(error));
}

// A usbmuxd connection to the service within the deadline.
device_link::Result<device_link::UsbmuxdConnection> connect_apple_service(
    device_link::Deadline deadline);

// The provider of one listed device: the service's address, tag and device id the device's id,
// the UDID as listed, label "holvanta-backup".
device_link::UsbmuxdProvider provider_for(const device_link::UsbmuxdDevice& device);

// The devices the service lists, within the device-list limit; else the with_timeout text.
Result<std::vector<device_link::UsbmuxdDevice>> list_apple_devices(const AppleLimits& limits);

// True when the service holds a pair record for the UDID as listed, within the pair-record
// limit; else the with_timeout text. The record itself is dropped.
Result<bool> check_pair_record(const AppleLimits& limits, const std::string& udid);

// One value's text under the value limit; fails for a value of another type, an error or the
// limit. A request out of time has closed the connection, so a late answer is never read as
// the next key's.
Result<std::string> ask_value(device_link::LockdownClient& client, std::string_view key,
                              const AppleLimits& limits);

// Whether a connection to the service opens within `limit`; closed at once. Blocks up to
// `limit`.
bool probe_apple_service(std::chrono::milliseconds limit);

// Whether the service answers: one probe within the probe limit, its answer reused for
// probe_reuse seconds of Unix time. Concurrent callers wait for one probe and share its answer.
bool apple_service_running();

// Forgets the reused probe answer, so the next call probes (tests).
void forget_apple_probe();

// Whether Apple's USB driver is installed on this machine.
bool apple_driver_present();

}  // namespace hv
