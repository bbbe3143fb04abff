#include "phones/iphone_facts.h"

#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "device_link/lockdown.h"
#include "device_link/usbmuxd.h"
#include "phones/apple_link.h"
#include "platform/clock.h"

namespace hv {

namespace dl = device_link;

namespace {

// Neither lock is held across a wait on the service, and no code holds both at once. The stores
// are never destroyed: a detached query may still end while the process exits.
struct FactsStore {
  std::mutex mu;
  std::map<std::string, IphoneFacts, std::less<>> facts;
};

struct QueryClaims {
  std::mutex mu;
  std::set<std::string, std::less<>> keys;
};

struct SpawnerSlot {
  std::mutex mu;
  IphoneQuerySpawner spawner;
};

FactsStore& facts_store() {
  static auto* store = new FactsStore;
  return *store;
}

QueryClaims& query_claims() {
  static auto* claims = new QueryClaims;
  return *claims;
}

SpawnerSlot& spawner_slot() {
  static auto* slot = new SpawnerSlot;
  return *slot;
}

void store_facts(const std::string& key, const IphoneDetails& details) {
  IphoneFacts entry{platform::clock().unix_ms() / 1000, details};
  FactsStore& store = facts_store();
  std::lock_guard lock(store.mu);
  store.facts[key] = std::move(entry);
}

void release_claim(const std::string& key) {
  QueryClaims& claims = query_claims();
  std::lock_guard lock(claims.mu);
  claims.keys.erase(key);
}

// Every way out of a query, a throw included, stores what it learned and then frees its key,
// so a phone is never left unqueried for the rest of the run.
class QueryGuard {
 public:
  explicit QueryGuard(const std::string& key) : key_(key) {}
  ~QueryGuard() {
    try {
      store_facts(key_, details);
    } catch (...) {
    }
    release_claim(key_);
  }
  QueryGuard(const QueryGuard&) = delete;
  QueryGuard& operator=(const QueryGuard&) = delete;

  IphoneDetails details;

 private:
  const std::string& key_;
};

// The first device listed over USB under the key; devices over the network never count.
std::optional<dl::UsbmuxdDevice> usb_device_of(const std::vector<dl::UsbmuxdDevice>& devices,
                                               std::string_view key) {
  for (const dl::UsbmuxdDevice& device : devices) {
    if (device.connection_type.kind == dl::UsbmuxdConnectionType::Kind::kUsb &&
        udid_key(device.udid) == key) {
      return device;
    }
  }
  return std::nullopt;
}

std::optional<dl::LockdownClient> open_lockdown(const dl::UsbmuxdProvider& provider,
                                                const AppleLimits& limits) {
  auto client = with_timeout(limits.lockdown, [&](dl::Deadline deadline) {
    return dl::connect_lockdown(provider, deadline);
  });
  if (!client) return std::nullopt;
  return std::move(*client);
}

void ask_phone_values(const dl::UsbmuxdDevice& device, const AppleLimits& limits,
                      IphoneDetails& details) {
  const dl::UsbmuxdProvider provider = provider_for(device);
  auto client = open_lockdown(provider, limits);
  if (!client) return;
  const std::pair<std::string_view, std::string*> asks[] = {
      {"ProductType", &details.model_code},
      {"ProductVersion", &details.os},
      {"DeviceName", &details.name},
  };
  for (const auto& [key, field] : asks) {
    // A late value closed the connection; the next key gets a new one, so one slow answer does
    // not cost the others.
    if (!client->connection.socket) {
      client = open_lockdown(provider, limits);
      if (!client) return;
    }
    // A value that is missing or not text leaves its field "".
    if (auto text = ask_value(*client, key, limits)) *field = std::move(*text);
  }
  // The client goes out of scope here, closing the lockdown connection.
}

void learn(const std::string& key, IphoneDetails& details) {
  const AppleLimits limits = apple_limits();
  auto devices = list_apple_devices(limits);
  if (!devices) return;
  auto device = usb_device_of(*devices, key);
  if (!device) return;
  details.reached = true;
  details.trusted = check_pair_record(limits, device->udid).has_value();
  // A phone that does not trust the PC still answers these values.
  ask_phone_values(*device, limits, details);
  details.model = iphone_model_name(details.model_code);
}

void run_detached(std::function<void()> task) { std::thread(std::move(task)).detach(); }

}  // namespace

std::optional<IphoneFacts> iphone_facts(std::string_view key) {
  FactsStore& store = facts_store();
  std::lock_guard lock(store.mu);
  auto it = store.facts.find(key);
  if (it == store.facts.end()) return std::nullopt;
  return it->second;
}

bool claim_iphone_query(std::string_view key) {
  QueryClaims& claims = query_claims();
  std::lock_guard lock(claims.mu);
  return claims.keys.emplace(key).second;
}

bool iphone_query_running(std::string_view key) {
  QueryClaims& claims = query_claims();
  std::lock_guard lock(claims.mu);
  return claims.keys.contains(key);
}

void query_iphone(const std::string& key) {
  QueryGuard guard(key);
  try {
    learn(key, guard.details);
  } catch (...) {
    // Not shown or logged: the guard stores what was learned before the throw.
  }
}

void set_iphone_query_spawner(IphoneQuerySpawner spawner) {
  SpawnerSlot& slot = spawner_slot();
  std::lock_guard lock(slot.mu);
  slot.spawner = std::move(spawner);
}

void spawn_iphone_query(const std::string& key) {
  IphoneQuerySpawner spawner;
  {
    SpawnerSlot& slot = spawner_slot();
    std::lock_guard lock(slot.mu);
    spawner = slot.spawner ? slot.spawner : IphoneQuerySpawner(run_detached);
  }
  try {
    spawner([key] { query_iphone(key); });
  } catch (...) {
    // No thread to run it: free the key so a later call can try again.
    release_claim(key);
  }
}

void forget_iphone_facts() {
  FactsStore& store = facts_store();
  std::lock_guard lock(store.mu);
  store.facts.clear();
}

}  // namespace hv
