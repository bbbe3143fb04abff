// The update check of this program: which server it asks and the installer that replaces the
// running executable.
#pragma once

#include <memory>

#include "shell/app_context.h"
#include "updates/update_flow.h"

namespace hv {

// The product's server and built-in key from the context, or, on a described machine, only the
// server its optional "updates" key names ({"base": "https://...", "ca_file": host path,
// "public_key": a key in the form the context keeps it, else the built-in one}); none without
// that key, so tests and people trying the program never reach the network. The installer
// replaces /proc/self/exe and restarts it with this process's arguments.
std::shared_ptr<const UpdateServices> program_update_services(const AppContext& context);

// Removes the package files that installs cut short (a kill, a crash) left beside this
// program. Called once at start.
void remove_update_leftovers();

}  // namespace hv
