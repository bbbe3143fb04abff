/*
 * Brings up the dispatcher, then the bridge, then the caller's setup, and ends in either a window
 * or an endless sleep. A failing start, setup or window returns its error at once. The context,
 * dispatcher and bridge belong to run_shell's frame, so they stay alive during both endings.
 */
#include "shell/shell.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "shell/bridge.h"
#include "shell/window.h"

namespace hv {
namespace {

bool env_is(const char* name, std::string_view value) {
  const char* set = std::getenv(name);
  return set && value == set;
}

bool has_desktop() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* set = std::getenv(name);
    // A variable set to nothing counts as no desktop.
    if (set && *set) return true;
  }
  return false;
}

[[noreturn]] void serve_for_ever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace

Result<void> run_shell(AppContext context, CommandTable commands, SetupHook setup) {
  Dispatcher dispatcher(std::move(commands));
  Bridge bridge(context, dispatcher);
  if (auto started = bridge.start(); !started) return started;
  if (auto ready = setup(context); !ready) return ready;

  bool no_window = env_is("HOLVANTA_NO_WINDOW", "1");
  if (no_window || !has_desktop()) {
    std::printf("%s\n", bridge.launch_address().c_str());
    // Stdout is buffered when it goes to a pipe, and the endless sleep below would never flush it.
    std::fflush(stdout);
    if (!no_window) {
      std::fprintf(stderr, "No desktop to open a window on; open the address above.\n");
    }
    serve_for_ever();
  }
  if (auto shown = show_window(context, bridge); !shown) return shown;
  // The window is closed: the process ends here, without waiting for anything under way.
  std::fflush(stdout);
  // _Exit skips destructors and exit handlers.
  std::_Exit(0);
}

}  // namespace hv
