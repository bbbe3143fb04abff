// The program's one window: the page's launch address shown by a browser on this desktop.
#pragma once

#include "shell/app_context.h"
#include "shell/bridge.h"
#include "util/result.h"

namespace hv {

// Shows the page and blocks until its window is closed: Chromium when installed (its process
// ends with the window), else the desktop's default browser (the window counts as closed
// once the page's event stream has gone). Fails when no browser can be started.
Result<void> show_window(const AppContext& context, Bridge& bridge);

}  // namespace hv
