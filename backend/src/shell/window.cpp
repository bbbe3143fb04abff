#include "shell/window.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/spawn.h"

namespace hv {
namespace {

// The browser's own folder (its cache and state), kept with the user's other caches.
std::string profile_folder() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  std::filesystem::path base = cache && *cache ? std::filesystem::path(cache)
                               : home && *home ? std::filesystem::path(home) / ".cache"
                                               : std::filesystem::temp_directory_path();
  std::filesystem::path folder = base / "holvanta-backup" / "window";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  return folder.string();
}

// A reload of the page opens its stream again within this time.
constexpr std::chrono::seconds kPageGoneGrace{10};

// An app window of Chromium with a profile folder of its own, so it never joins the user's
// browser. Chromium refuses to start for root without --no-sandbox.
std::vector<std::string> chromium_command(const std::string& address,
                                          const std::string& profile_folder,
                                          const WindowSettings& window, bool as_root) {
  std::vector<std::string> argv = {
      "chromium",
      "--app=" + address,
      "--user-data-dir=" + profile_folder,
      "--window-size=" + std::to_string(window.width) + "," + std::to_string(window.height),
      "--no-first-run",
      "--no-default-browser-check",
  };
  if (as_root) argv.push_back("--no-sandbox");
  return argv;
}

}  // namespace

Result<void> show_window(const AppContext& context, Bridge& bridge) {
  std::string address = bridge.launch_address();
  if (platform::program_installed("chromium")) {
    auto ended = platform::run_program(
        chromium_command(address, profile_folder(), context.window, ::geteuid() == 0));
    if (!ended) return fail("chromium cannot be started");
    if (ended->exit_code != 0) {
      return fail("the window ended with exit code " + std::to_string(ended->exit_code));
    }
    return {};
  }
  auto opened = platform::run_program({"xdg-open", address});
  if (!opened) return fail("no browser to show the window: install chromium");
  if (opened->exit_code != 0) {
    return fail("xdg-open cannot open the window (exit code " + std::to_string(opened->exit_code) +
                ")");
  }
  bridge.wait_until_page_gone(kPageGoneGrace);
  return {};
}

}  // namespace hv
