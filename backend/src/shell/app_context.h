// The program's fixed configuration, decided when it is built: identity, the one window, the
// page's security policy, the updater's settings and the embedded page files. Made once at
// start-up and read-only afterwards, so any thread may read it without a lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/embedded_assets.h"

namespace hv {

struct Identity {
  std::string product_name;
  std::string version;     // the version the updater compares a release with
  std::string identifier;  // reverse-domain name of the application
  std::string authors;
  std::string description;
  std::string short_name;  // the program file's name
};

struct WindowSettings {
  std::string label;
  std::string page;  // the page file the window opens
  std::string title;
  int width = 0, height = 0;          // when opened, logical pixels
  int min_width = 0, min_height = 0;  // smallest size
};

struct UpdateSettings {
  std::string base;                    // the vendor's web server: "https://" and its host
  std::vector<std::string> endpoints;  // the update manifest, one address
  std::string pubkey;                  // minisign public-key file as base64 text
  std::string install_mode;
};

struct AppContext {
  Identity identity;
  WindowSettings window;
  UpdateSettings updater;
  EmbeddedAssets assets;

  // The content security policy for `page` served from `origin` ("http://127.0.0.1:PORT"):
  // the fixed directives with the page's script-hash sources added to script-src and `origin`
  // as the command bridge's source in connect-src. No 'unsafe-inline' or 'unsafe-eval'.
  std::string security_policy(std::string_view page, std::string_view origin) const;
};

// Cannot fail: every part is fixed at build time. `assets` becomes part of the result.
AppContext build_app_context(EmbeddedAssets assets);

}  // namespace hv
