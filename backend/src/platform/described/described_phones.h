// Phones of a described machine: each a host folder tree (its top-level folders are storages)
// with the facts the device manager and the phone tell, and faults to inject. The described
// machine reads the `phones`, `usb_devices` and `device_list_error` keys with read_phones and
// hands the calls of its portable-device interface to DescribedPhones.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/portable_devices.h"
#include "util/result.h"

namespace hv::platform {

// One injected fault; which fields matter depends on `op`.
struct PhoneFault {
  std::string op;
  std::string path;  // the object's "/" path; "" for the device root
  uint32_t code = hr::kFail;
  std::optional<uint64_t> count;  // batch: only requests of that many ids fail
  std::optional<uint64_t> keys;   // values: only requests of that many keys fail
  uint64_t after = 0;             // batch: requests that succeed first; read: bytes given first
  uint64_t from = 0;              // appear: the parent's enumeration it is first listed in
};

// Single values an object reports in place of its own; nullopt takes a value away.
using ValueOverrides = std::map<DeviceKey, std::optional<DeviceValue>>;

struct DescribedPhone {
  std::string id;
  std::string host;  // the host folder, absolute
  DeviceFacts facts;
  DeviceValues device_values;  // of the DEVICE object
  bool sharing = true;
  uint32_t buffer_size = 262144;
  std::map<std::string, DeviceValues> storages;   // capacity and free space by storage name
  std::map<std::string, ValueOverrides> objects;  // by "/" path; "" for the device root
  std::vector<PhoneFault> faults;
};

struct DescribedPhoneList {
  std::optional<uint32_t> list_error;
  std::vector<std::string> usb_devices;
  std::vector<DescribedPhone> phones;
};

// The phone keys of a description; relative host folders are read from `base_dir` and made
// when missing. A malformed key is a failure with its reason.
Result<DescribedPhoneList> read_phones(const nlohmann::json& description,
                                       const std::string& base_dir);

// An object's id: "DEVICE" for the root, else "o" and the 64-bit FNV-1a hash of its "/" path
// in 16 lower-case hex digits.
std::string phone_object_id(std::string_view path);

class DescribedPhones {
 public:
  // `copy_rate` paces stream reads (bytes per second; 0: full speed). `refresh` takes up a
  // changed description; connections call it before each call, so a phone pulled out while
  // connected fails its next call.
  DescribedPhones(std::shared_ptr<const std::atomic<uint64_t>> copy_rate,
                  std::function<void()> refresh);
  ~DescribedPhones();
  DescribedPhones(const DescribedPhones&) = delete;
  DescribedPhones& operator=(const DescribedPhones&) = delete;

  // Takes a newly read description; what was counted (enumerations) is kept.
  void replace(DescribedPhoneList list);

  DeviceResult<std::vector<std::string>> ids();
  DeviceFacts facts(std::string_view id);
  DeviceResult<std::unique_ptr<PortableDevice>> open(std::string_view id);
  std::vector<std::string> usb_ids();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace hv::platform
