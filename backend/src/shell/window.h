// The program's one window: the page shown by a browser on this desktop.
#pragma once

#include <chrono>

#include "shell/app_context.h"
#include "shell/bridge.h"
#include "util/result.h"

namespace hv {

// A reload of the page opens its stream again within this time.
inline constexpr std::chrono::seconds kPageGoneGrace{10};

// Shows the page and blocks until its window is closed: Chromium when installed (its process
// ends with the window), else the desktop's default browser (the window counts as closed
// once the page's event stream has gone for `page_gone_grace`). The browser opens a launch
// file (launch_file.h), removed once the code is traded or when this returns. Fails when the
// file cannot be made or no browser can be started.
Result<void> show_window(const AppContext& context, Bridge& bridge,
                         std::chrono::milliseconds page_gone_grace = kPageGoneGrace);

}  // namespace hv
