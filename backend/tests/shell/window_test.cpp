#include "shell/window.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "lib/dispatcher.h"
#include "shell/bridge.h"
#include "shell/embedded_assets.h"
#include "testing/env_guard.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr std::chrono::seconds kPatience{60};

// Stands in for a browser: records its arguments and environment as any local user reads
// them in /proc, the page it was handed, and that page's and its folder's modes.
constexpr char kFakeBrowser[] = R"(#!/bin/sh
out="${0%/*}/record"
/bin/cat /proc/$$/cmdline > "$out.args"
/bin/cat /proc/$$/environ > "$out.env"
for arg in "$@"; do
  case "$arg" in
    --app=file://*) page="${arg#--app=file://}" ;;
    file://*) page="${arg#file://}" ;;
  esac
done
if [ -n "$page" ]; then
  /bin/cat "$page" > "$out.page"
  /usr/bin/stat -c %a "$page" "${page%/*}" > "$out.modes"
fi
: > "$out.done"
)";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The address of a page's `<meta http-equiv="refresh">`; empty without one.
std::string refresh_address(const std::string& html) {
  size_t refresh = html.find("http-equiv=\"refresh\"");
  if (refresh == std::string::npos) return "";
  size_t start = html.find("url=", refresh);
  if (start == std::string::npos) return "";
  start += 4;
  return html.substr(start, html.find('"', start) - start);
}

class WindowTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "hv-window-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    // The desktop always has xdg-open; Chromium, when there, is the one that opens.
    install_fake("xdg-open");
    if (chromium()) install_fake("chromium");
    env_.set("PATH", (root_ / "bin").string());
    env_.set("XDG_RUNTIME_DIR", (root_ / "run").string());
    env_.set("XDG_CACHE_HOME", (root_ / "cache").string());
    ASSERT_TRUE(bridge_.start());
    std::string origin = bridge_.origin();
    port_ = std::stoi(origin.substr(origin.rfind(':') + 1));
  }
  void TearDown() override { fs::remove_all(root_); }

  static bool chromium() { return std::string(GetParam()) == "chromium"; }

  void install_fake(const std::string& name) {
    std::ofstream(root_ / "bin" / name) << kFakeBrowser;
    fs::permissions(root_ / "bin" / name, fs::perms::owner_all);
  }

  fs::path record(const std::string& part) { return root_ / "bin" / ("record." + part); }

  // Polls for the fake browser to have been run.
  bool browser_ran() {
    auto give_up = SteadyClock::now() + kPatience;
    while (!fs::exists(record("done"))) {
      if (SteadyClock::now() > give_up) return false;
      std::this_thread::yield();
    }
    return true;
  }

  bool launch_files_left() { return !fs::is_empty(root_ / "run"); }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(kPatience);
    return c;
  }

  // Trades the code at `launch` ("/launch?code=..."); the session cookie, else empty.
  std::string trade(const std::string& launch) {
    auto res = client().Get(launch);
    if (!res || res->status != 200) return "";
    std::string set_cookie = res->get_header_value("Set-Cookie");
    return set_cookie.substr(0, set_cookie.find(';'));
  }

  // The page's event stream opens and closes, as when its tab is closed.
  void close_page(const std::string& cookie) {
    client().Get("/events?channel=k", {{"Cookie", cookie}},
                 [](const char*, size_t) { return false; });
  }

  // Follows the page the browser was handed to the server, as a browser would: its refresh
  // to the launch address, that answer's refresh, with the cookie it set, to the page.
  // Returns the session cookie; expects the page to open with it.
  std::string follow_handed_page() {
    std::string launch = refresh_address(read_text(record("page")));
    EXPECT_TRUE(launch.starts_with(bridge_.origin() + "/launch?")) << launch;
    if (!launch.starts_with(bridge_.origin())) return "";
    auto traded = client().Get(launch.substr(bridge_.origin().size()));
    if (!traded) return "";
    EXPECT_EQ(traded->status, 200);
    std::string set_cookie = traded->get_header_value("Set-Cookie");
    std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
    auto page = client().Get(refresh_address(traded->body), {{"Cookie", cookie}});
    EXPECT_TRUE(page && page->status == 200);
    if (page) {
      EXPECT_NE(page->body.find("<title>Holvanta Backup</title>"), std::string::npos);
    }
    return cookie;
  }

  fs::path root_;
  testing::EnvGuard env_;
  AppContext context_ = build_app_context(built_page());
  Dispatcher dispatcher_{CommandTable{}};
  Bridge bridge_{context_, dispatcher_};
  int port_ = 0;
};

TEST_P(WindowTest, TheBrowserIsHandedAPrivateFileNeverTheCodeAndTheFileOpensThePage) {
  std::string address = bridge_.launch_address();
  std::string launch = address.substr(bridge_.origin().size());
  std::string code = address.substr(address.find("code=") + 5);
  ASSERT_EQ(code.size(), 64u);

  // Chromium's window ends with its process; the default browser's once the page is gone.
  std::optional<Result<void>> shown;
  std::thread window([&] { shown = show_window(context_, bridge_, std::chrono::milliseconds(0)); });
  std::string cookie;
  struct EndWindow {
    std::function<void()> end;
    ~EndWindow() { end(); }
  } end_window{[&] {
    if (!window.joinable()) return;
    if (!chromium()) close_page(cookie.empty() ? trade(launch) : cookie);
    window.join();
  }};
  ASSERT_TRUE(browser_ran());
  if (chromium()) {
    window.join();
    EXPECT_FALSE(launch_files_left()) << "the window has ended";
  }

  EXPECT_EQ(read_text(record("args")).find(code), std::string::npos);
  EXPECT_EQ(read_text(record("env")).find(code), std::string::npos);
  EXPECT_EQ(read_text(record("modes")), "600\n700\n");
  cookie = follow_handed_page();
  ASSERT_FALSE(cookie.empty());
  // Traded, the file is gone at once, whether or not the window still stands.
  EXPECT_FALSE(launch_files_left());
  EXPECT_EQ(trade(launch), "") << "the code is traded once";

  end_window.end();
  ASSERT_TRUE(shown.has_value());
  EXPECT_TRUE(*shown) << shown->error();
}

INSTANTIATE_TEST_SUITE_P(Browsers, WindowTest, ::testing::Values("chromium", "xdg-open"),
                         [](const auto& info) {
                           return std::string(info.param) == "chromium" ? "Chromium" : "XdgOpen";
                         });

}  // namespace
}  // namespace hv
