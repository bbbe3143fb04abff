// Logins for network shares kept in the desktop's Secret Service (the keyring) under this
// program's own schema, keyed by server and user. Where no Secret Service answers, nothing is
// kept and nothing is found. The password travels only to the service, never to a file.
#pragma once

#include <optional>
#include <string_view>

#include "platform/host/host_shares.h"

namespace hv::platform {

// Keeps (or replaces) the login for a server; false when no Secret Service took it. Blocks
// while the service answers.
bool store_share_login(std::string_view server, std::string_view user, std::string_view password);

// The login last kept for a server (its name compared without regard to case); nothing when
// none is kept or no Secret Service answers.
std::optional<ShareLogin> find_share_login(std::string_view server);

}  // namespace hv::platform
