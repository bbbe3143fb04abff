// The program's commands as the page calls them, registered for the dispatcher.
#pragma once

#include "jobs/app_state.h"
#include "lib/dispatcher.h"

namespace hv {

// Every command whose body exists, by its exact name; the commands that need the shared state
// get `state`. A name not registered here is answered "Command {} not found".
CommandTable app_commands(const AppState& state);

}  // namespace hv
