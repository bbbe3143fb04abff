/*
 * Connects to the Apple device service and runs single steps over it: listing devices, checking a
 * pair record, reading one value. Each connection takes its address afresh from the platform
 * layer, and list and pair-record steps open their own connection inside with_timeout, so one
 * deadline covers connecting and asking. Two pieces of state are shared between threads, each
 * behind its own mutex: the limits in force and the last probe answer.
 */
#include "phones/apple_link.h"

#include <array>
#include <mutex>
#include <utility>

#include "platform/clock.h"
#include "platform/devices.h"
#include "util/unicode.h"

namespace hv {

namespace dl = device_link;

namespace {

// Allocated once and never destroyed, as is the limits slot, so a detached query still running at
// process exit can lock and read them.
std::mutex& limits_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

AppleLimits& limits_slot() {
  static auto* limits = new AppleLimits;
  return *limits;
}

// Swaps under one lock, so no reader sees half-written limits and the returned value is exactly
// what was replaced.
AppleLimits exchange_limits(const AppleLimits& limits) {
  std::lock_guard lock(limits_mutex());
  return std::exchange(limits_slot(), limits);
}

constexpr std::string_view kLabel = "holvanta-backup";

constexpr std::array<std::pair<std::string_view, std::string_view>, 36> kModels = {{
    {"iPhone10,1", "iPhone 8"},
    {"iPhone10,4", "iPhone 8"},
    {"iPhone10,2", "iPhone 8 Plus"},
    {"iPhone10,5", "iPhone 8 Plus"},
    {"iPhone10,3", "iPhone X"},
    {"iPhone10,6", "iPhone X"},
    {"iPhone11,2", "iPhone XS"},
    {"iPhone11,4", "iPhone XS Max"},
    {"iPhone11,6", "iPhone XS Max"},
    {"iPhone11,8", "iPhone XR"},
    {"iPhone12,1", "iPhone 11"},
    {"iPhone12,3", "iPhone 11 Pro"},
    {"iPhone12,5", "iPhone 11 Pro Max"},
    {"iPhone12,8", "iPhone SE (2nd generation)"},
    {"iPhone13,1", "iPhone 12 mini"},
    {"iPhone13,2", "iPhone 12"},
    {"iPhone13,3", "iPhone 12 Pro"},
    {"iPhone13,4", "iPhone 12 Pro Max"},
    {"iPhone14,4", "iPhone 13 mini"},
    {"iPhone14,5", "iPhone 13"},
    {"iPhone14,2", "iPhone 13 Pro"},
    {"iPhone14,3", "iPhone 13 Pro Max"},
    {"iPhone14,6", "iPhone SE (3rd generation)"},
    {"iPhone14,7", "iPhone 14"},
    {"iPhone14,8", "iPhone 14 Plus"},
    {"iPhone15,2", "iPhone 14 Pro"},
    {"iPhone15,3", "iPhone 14 Pro Max"},
    {"iPhone15,4", "iPhone 15"},
    {"iPhone15,5", "iPhone 15 Plus"},
    {"iPhone16,1", "iPhone 15 Pro"},
    {"iPhone16,2", "iPhone 15 Pro Max"},
    {"iPhone17,1", "iPhone 16 Pro"},
    {"iPhone17,2", "iPhone 16 Pro Max"},
    {"iPhone17,3", "iPhone 16"},
    {"iPhone17,4", "iPhone 16 Plus"},
    {"iPhone17,5", "iPhone 16e"},
}};

int64_t unix_second() { return platform::clock().unix_ms() / 1000; }

// `mu` guards the other fields. `probed` is separate because a zero `probed_at` could look recent
// on a clock near zero: at second 5 with a reuse of 10, 5 - 0 would pass as fresh.
struct ProbeState {
  std::mutex mu;
  bool answer = false;
  int64_t probed_at = 0;
  bool probed = false;
};

ProbeState& probe_state() {
  static auto* state = new ProbeState;
  return *state;
}

}  // namespace

AppleLimits apple_limits() {
  std::lock_guard lock(limits_mutex());
  return limits_slot();
}

// Scopes must end in reverse order of their start, since each destructor puts back what its own
// constructor found.
ScopedAppleLimits::ScopedAppleLimits(const AppleLimits& limits)
    : previous_(exchange_limits(limits)) {}

ScopedAppleLimits::~ScopedAppleLimits() { exchange_limits(previous_); }

// Lookups compare this form of the listed UDID with the caller's key, so the key must be built
// here too: "00008030-001a" becomes "00008030001A".
std::string udid_key(std::string_view text) {
  std::string kept;
  for (char c : text) {
    if (c != '-') kept.push_back(c);
  }
  return to_upper(kept);
}

std::string iphone_model_name(std::string_view product_type) {
  // Every code in the table has 10 characters, so other lengths skip the search. A row with a
  // longer code, such as two digits after the comma, would never match unless this test changes.
  if (product_type.size() == 10) {
    for (const auto& [code, name] : kModels) {
      if (code == product_type) return std::string(name);
    }
  }
  return std::string(product_type);
}

dl::UsbmuxdAddr apple_service_addr() {
  auto addr = dl::UsbmuxdAddr::parse(platform::devices().apple_service_address());
  return addr ? *addr : dl::UsbmuxdAddr::loopback_default();
}

std::string no_answer_text(uint64_t seconds) {
  return "no answer in " + std::to_string(seconds) + " seconds";
}

dl::Result<dl::UsbmuxdConnection> connect_apple_service(dl::Deadline deadline) {
  return dl::connect_usbmuxd_at(apple_service_addr(), 0, deadline);
}

dl::UsbmuxdProvider provider_for(const dl::UsbmuxdDevice& device) {
  return dl::UsbmuxdProvider(apple_service_addr(), device.device_id, device.udid, device.device_id,
                             std::string(kLabel));
}

// If connecting takes 2 of 5 seconds, listing has 3 left.
Result<std::vector<dl::UsbmuxdDevice>> list_apple_devices(const AppleLimits& limits) {
  return with_timeout(limits.device_list,
                      [](dl::Deadline deadline) -> dl::Result<std::vector<dl::UsbmuxdDevice>> {
                        auto connection = connect_apple_service(deadline);
                        if (!connection) return dl::fail(std::move(connection).error());
                        return dl::list_devices(*connection, deadline);
                      });
}

// Never holds false: a missing record or any other error comes back as a failure, so callers test
// for the presence of a value.
Result<bool> check_pair_record(const AppleLimits& limits, const std::string& udid) {
  return with_timeout(limits.pair_record, [&](dl::Deadline deadline) -> dl::Result<bool> {
    auto connection = connect_apple_service(deadline);
    if (!connection) return dl::fail(std::move(connection).error());
    auto pair = dl::read_pair_record(*connection, udid, deadline);
    if (!pair) return dl::fail(std::move(pair).error());
    return true;
  });
}

Result<std::string> ask_value(dl::LockdownClient& client, std::string_view key,
                              const AppleLimits& limits) {
  // The second's length comes from the `limits` passed in, whereas with_timeout takes it from the
  // installed ones.
  auto value = dl::get_value(client, key, std::nullopt, dl::deadline_in(limits.span(limits.value)));
  if (!value) return fail(dl::fmt_device_link_error(value.error()));
  // Points into `value`, or is null for another type; the return copies the text before `value`
  // goes.
  const std::string* text = value->get<std::string>();
  if (!text) return fail(std::string(key) + " is not text");
  return *text;
}

bool probe_apple_service(std::chrono::milliseconds limit) {
  // The socket is dropped, and so closed, as soon as it opened.
  return dl::connect_socket(apple_service_addr(), dl::deadline_in(limit)).has_value();
}

bool apple_service_running() {
  const AppleLimits limits = apple_limits();
  ProbeState& state = probe_state();
  // Held during the probe, so concurrent callers share one connection attempt.
  std::lock_guard lock(state.mu);
  // Read before the probe, so the answer's age counts from the probe's start. With a reuse of 10,
  // a probe at second 100 serves calls through 109, and 110 probes again.
  const int64_t now = unix_second();
  if (!state.probed || now - state.probed_at >= limits.probe_reuse) {
    state.answer = probe_apple_service(limits.probe);
    state.probed_at = now;
    state.probed = true;
  }
  return state.answer;
}

// Waits for a probe under way, because that probe holds the same mutex.
void forget_apple_probe() {
  ProbeState& state = probe_state();
  std::lock_guard lock(state.mu);
  state.probed = false;
  state.probed_at = 0;
  state.answer = false;
}

bool apple_driver_present() { return platform::devices().apple_driver_present(); }

}  // namespace hv
