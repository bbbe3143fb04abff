// The texts the user reads that name a part of the system the program runs on: a Windows PC's
// own words, or a Linux desktop's where the machine is (or stands for) this Linux PC. Every such
// text of the back end comes from here. Pure functions; any thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "util/enum_text.h"

namespace hv {

// The system a machine is, or stands for.
enum class SystemKind { kWindows, kLinux };

template <>
struct EnumTexts<SystemKind> {
  static constexpr std::array<std::pair<SystemKind, std::string_view>, 2> kTexts{
      {{SystemKind::kWindows, "windows"}, {SystemKind::kLinux, "linux"}}};
};

// A share that did not connect for a reason no other reply names; `code` is the networking
// result.
std::string share_connect_failed_text(SystemKind system, std::string_view root, uint32_t code);

// A network folder's address typed in a form no share has: how to write one.
std::string_view share_address_text(SystemKind system);

// A share that wants a login, asked without a user name.
std::string share_needs_login_text(SystemKind system, std::string_view server);

// Home's warning that the system drive runs low; `free` is its free room as a size text.
std::string system_drive_low_text(SystemKind system, std::string_view free);

// Put before the notes a phone's device layer gave while it was read: "Windows said: ".
std::string_view device_notes_text(SystemKind system);

// The data report's advice for a plugged iPhone that does not share its photos.
std::string_view iphone_not_sharing_text(SystemKind system);

// The phone report's heading over Apple's phone service, its line when that service does not
// answer, and its advice for an iPhone without a pair record.
std::string_view apple_service_heading_text(SystemKind system);
std::string_view apple_service_missing_text(SystemKind system);
std::string_view iphone_trust_text(SystemKind system);

}  // namespace hv
