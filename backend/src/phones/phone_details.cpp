/*
 * Gathers what can be shown about a plugged phone without waiting on the phone itself. Every phone
 * gets its brand and its last stored look; after that an Apple phone goes through the service
 * checks and the cached iPhone facts, while other brands take their model from the discovery
 * record. Missing or stale facts start a background query, whose answer a later call can pick up.
 * The stored looks sit in one process-wide map behind a mutex, filed under the phone's key,
 * whereas the iPhone facts are filed under a key made from the USB serial.
 */
#include "phones/phone_details.h"

#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include "phones/apple_link.h"
#include "phones/iphone_facts.h"
#include "phones/usb_brands.h"
#include "platform/clock.h"
#include "platform/profile.h"
#include "sources/existing_folder.h"
#include "sources/known_folders.h"
#include "util/win_path.h"

namespace hv {

namespace {

struct LookStore {
  std::mutex mu;
  std::map<std::string, StoredLook, std::less<>> looks;
};

// The store is created on first use and never deleted, so a thread still running at process exit
// cannot meet a destroyed map or mutex.
LookStore& look_store() {
  static auto* store = new LookStore;
  return *store;
}

// Digits with one optional leading "+", not empty, within 32 bits.
std::optional<uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps the 64-bit value from overflowing however long the text is:
    // 4294967295 passes, 4294967296 gives none.
    if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// An answer from a reached and trusted phone has its own age limit; every other answer uses
// fresh_other. An age equal to the limit still counts as fresh.
bool is_fresh(const IphoneFacts& facts) {
  const AppleLimits limits = apple_limits();
  const int64_t age = platform::clock().unix_ms() / 1000 - facts.checked_at;
  const bool settled = facts.details.reached && facts.details.trusted;
  return age <= (settled ? limits.fresh_trusted : limits.fresh_other);
}

// Starts one query for the key unless one runs; only while the service answers.
void refresh_facts(const std::string& key) {
  if (!apple_service_running()) return;
  // The claim comes first, so callers asking about the same key at once do not each start a query.
  if (claim_iphone_query(key)) spawn_iphone_query(key);
}

void show_facts(const IphoneDetails& facts, PhoneInfo& info) {
  info.apple_reached = facts.reached;
  // When the phone was not reached, trusted keeps its -1, which differs from a plain no.
  if (facts.reached) info.trusted = facts.trusted ? 1 : 0;
  info.model_code = facts.model_code;
  info.model = facts.model;
  if (!facts.os.empty()) info.os = "iOS " + facts.os;
  Connector connector = iphone_connector(facts.model_code);
  info.connector = connector.name;
  info.fast_usb = connector.fast_usb;
}

void fill_apple(const PluggedPhone& phone, PhoneInfo& info) {
  info.apple_driver = apple_driver_present();
  info.apple_service = apple_service_running();
  info.icloud_photos = icloud_photos_folder();
  const std::string key = udid_key(phone.usb_serial.value_or(""));
  // Without a key there are no facts to look up, so only the three fields above are filled.
  if (key.empty()) return;
  std::optional<IphoneFacts> facts = iphone_facts(key);
  if (!facts || !is_fresh(*facts)) refresh_facts(key);
  // A stale entry is still shown while its refresh runs.
  if (facts) show_facts(facts->details, info);
}

}  // namespace

void store_phone_look(std::string_view key, const StoredLook& stored) {
  LookStore& store = look_store();
  std::lock_guard lock(store.mu);
  store.looks.insert_or_assign(std::string(key), stored);
}

std::optional<StoredLook> stored_phone_look(std::string_view key) {
  LookStore& store = look_store();
  std::lock_guard lock(store.mu);
  auto it = store.looks.find(key);
  if (it == store.looks.end()) return std::nullopt;
  // The copy is made before the lock is released, so the caller never holds a reference into the
  // map.
  return it->second;
}

void forget_phone_looks() {
  LookStore& store = look_store();
  std::lock_guard lock(store.mu);
  store.looks.clear();
}

Connector iphone_connector(std::string_view product_type) {
  constexpr std::string_view kPrefix = "iPhone";
  if (!product_type.starts_with(kPrefix)) return {};
  std::string_view rest = product_type.substr(kPrefix.size());
  const size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return {};
  auto major = parse_u32(rest.substr(0, comma));
  auto minor = parse_u32(rest.substr(comma + 1));
  if (!major || !minor) return {};
  // "iPhone15,3" gives Lightning and "iPhone15,4" USB-C, both without fast USB. From 16 on it is
  // USB-C: "iPhone17,1" is fast, "iPhone17,3" is not.
  if (*major < 16) return {(*major == 15 && *minor >= 4) ? "USB-C" : "Lightning", false};
  return {"USB-C", (*major == 16 || *major == 17) && (*minor == 1 || *minor == 2)};
}

std::string icloud_photos_folder() {
  std::vector<std::string> candidates;
  for (const PcFolder& folder : known_folders()) {
    if (folder.name == "Pictures") candidates.push_back(folder.path);
  }
  // The profile's own Pictures folder is tried last, after the places the known folders report.
  candidates.push_back(join_path(profile_folder(), "Pictures"));
  for (const std::string& pictures : candidates) {
    std::string photos = join_path(pictures, "iCloud Photos");
    if (is_existing_folder(photos)) return photos;
  }
  return "";
}

PhoneInfo phone_details(const PluggedPhone& phone) {
  PhoneInfo info;
  info.brand = phone_brand(phone);
  if (auto stored = stored_phone_look(phone.key)) {
    info.look = stored->look;
    info.on_drive_files = stored->on_drive_files;
    info.on_drive_bytes = stored->on_drive_bytes;
  }
  if (info.brand != "apple") {
    info.model = phone.name;
    // The code is left empty when it would only repeat the name.
    if (phone.model != phone.name) info.model_code = phone.model;
    return info;
  }
  fill_apple(phone, info);
  return info;
}

}  // namespace hv
