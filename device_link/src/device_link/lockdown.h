// The lockdown client: length-framed property lists to the phone's port 62078, the reading of
// the phone's error replies, and the GetValue, StartSession and StartService requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "device_link/device_socket.h"
#include "device_link/pairing_file.h"
#include "device_link/plist.h"
#include "device_link/usbmuxd.h"

namespace hv::device_link {

inline constexpr uint16_t kLockdownPort = 62078;
// A message above this length is refused before its body is allocated.
inline constexpr uint32_t kMaxLockdownMessage = 16 * 1024 * 1024;

struct LockdownClient {
  DeviceConnection connection;
};

struct StartedService {
  uint16_t port = 0;
  bool tls = false;
};

Result<LockdownClient> connect_lockdown(const DeviceProvider& provider, Deadline deadline);

// A request that runs out of time closes the connection, so a late reply is never taken as the
// answer to the next request.
Result<void> send_plist(DeviceConnection& connection, const PlistDict& message, Deadline deadline);
// One message; a reply carrying Error becomes that error.
Result<PlistDict> read_plist(DeviceConnection& connection, Deadline deadline);

std::optional<DeviceLinkError> lockdown_error_kind(std::string_view text, const PlistDict& reply);

Result<PlistValue> get_value(LockdownClient& client, std::optional<std::string_view> key,
                             std::optional<std::string_view> domain, Deadline deadline);
// StartSession, then TLS on the client's connection for the rest of its life.
Result<void> start_session(LockdownClient& client, const PairingFile& pair, Deadline deadline);
Result<StartedService> start_service(LockdownClient& client, std::string_view name,
                                     Deadline deadline);

}  // namespace hv::device_link
