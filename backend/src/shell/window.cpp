#include "shell/window.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/spawn.h"
#include "shell/launch_file.h"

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

// An app window of Chromium with a profile folder of its own, so it never joins the user's
// browser. Chromium refuses to start for root without --no-sandbox.
std::vector<std::string> chromium_command(const std::string& page_url,
                                          const std::string& profile_folder,
                                          const WindowSettings& window, bool as_root) {
  std::vector<std::string> argv = {
      "chromium",
      "--app=" + page_url,
      "--user-data-dir=" + profile_folder,
      "--window-size=" + std::to_string(window.width) + "," + std::to_string(window.height),
      "--no-first-run",
      "--no-default-browser-check",
  };
  if (as_root) argv.push_back("--no-sandbox");
  return argv;
}

}  // namespace

Result<void> show_window(const AppContext& context, Bridge& bridge,
                         std::chrono::milliseconds page_gone_grace) {
  // The browser is given the launch file, never the address: the code would show in its
  // arguments to every local user.
  Result<std::shared_ptr<LaunchFile>> file = LaunchFile::create(bridge.launch_address());
  if (!file) return fail(file.error());
  // Removed once traded, or when this returns; nothing keeps it alive for the bridge.
  bridge.on_launch([weak = std::weak_ptr<LaunchFile>(*file)] {
    if (std::shared_ptr<LaunchFile> traded = weak.lock()) traded->remove();
  });
  std::string page_url = (*file)->url();
  if (platform::program_installed("chromium")) {
    auto ended = platform::run_program(
        chromium_command(page_url, profile_folder(), context.window, ::geteuid() == 0));
    if (!ended) return fail("chromium cannot be started");
    if (ended->exit_code != 0) {
      return fail("the window ended with exit code " + std::to_string(ended->exit_code));
    }
    return {};
  }
  auto opened = platform::run_program({"xdg-open", page_url});
  if (!opened) return fail("no browser to show the window: install chromium");
  if (opened->exit_code != 0) {
    return fail("xdg-open cannot open the window (exit code " + std::to_string(opened->exit_code) +
                ")");
  }
  bridge.wait_until_page_gone(page_gone_grace);
  return {};
}

}  // namespace hv
