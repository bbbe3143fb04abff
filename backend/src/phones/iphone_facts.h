// What Apple's service tells of one iPhone (model, iOS version, whether it trusts this PC),
// learned by a background query and kept in a process-wide cache by the phone's key.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace hv {

struct IphoneDetails {
  std::string model_code;  // ProductType, "iPhone15,4"
  std::string model;       // its marketing name
  std::string os;          // ProductVersion, "17.5"
  std::string name;        // DeviceName
  bool reached = false;    // the service lists the phone over USB
  bool trusted = false;    // the service holds a pair record for it
  bool operator==(const IphoneDetails&) const = default;
};

struct IphoneFacts {
  int64_t checked_at = 0;  // Unix seconds when the query that learned them ended
  IphoneDetails details;
};

// The cached facts of a key (a copy), none before its first query ended.
std::optional<IphoneFacts> iphone_facts(std::string_view key);

// Claims a key for one query: true when no query for it was running, so the caller starts one.
bool claim_iphone_query(std::string_view key);

// Whether a query for the key is claimed and not yet finished.
bool iphone_query_running(std::string_view key);

// Asks the service about the phone of a claimed key, each step under its limit, then stores
// what it learned (also when a step failed or something threw) and releases the claim. Errors
// are not shown or logged. Blocks up to the sum of the step limits.
void query_iphone(const std::string& key);

// Runs a background task; the app's default runs each on a detached thread.
using IphoneQuerySpawner = std::function<void(std::function<void()>)>;

// Installs the spawner for later queries (tests install one they can wait on); an empty one
// puts the default back.
void set_iphone_query_spawner(IphoneQuerySpawner spawner);

// Starts query_iphone for a claimed key in the background and returns at once.
void spawn_iphone_query(const std::string& key);

// Empties the cache (tests; no query may be running).
void forget_iphone_facts();

}  // namespace hv
