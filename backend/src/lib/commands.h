// The program's commands as the page calls them, registered for the dispatcher.
#pragma once

#include <memory>

#include "jobs/app_state.h"
#include "lib/dispatcher.h"
#include "updates/update_flow.h"

namespace hv {

// Every command whose body exists, by its exact name; the commands that need the shared state
// get `state`. A name not registered here is answered "Command {} not found". The update check
// reaches what `updates` holds when it runs; without it (or while it is empty) a check only
// answers the status.
CommandTable app_commands(const AppState& state,
                          std::shared_ptr<const UpdateServicesSlot> updates = nullptr);

}  // namespace hv
