// The application shell: the dispatcher, the page's bridge and the window, run together.
#pragma once

#include <functional>

#include "lib/dispatcher.h"
#include "shell/app_context.h"
#include "util/result.h"

namespace hv {

// Called once the page is served and before the window opens; a failure stops the shell.
// It gets the context, whose updater settings the update thread is started with.
using SetupHook = std::function<Result<void>(const AppContext& context)>;

// Starts the dispatcher with `commands`, serves the page of `context` on 127.0.0.1, calls
// `setup` and shows the window. When the window closes the process ends at once (threads and
// jobs under way end with it); the function returns only with the shell's error. With
// HOLVANTA_NO_WINDOW=1, or on a machine without a desktop, it prints the launch address on
// standard output, opens nothing and serves until the process is ended.
Result<void> run_shell(AppContext context, CommandTable commands, SetupHook setup);

}  // namespace hv
