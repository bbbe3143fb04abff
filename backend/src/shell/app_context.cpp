/*
 * Builds the program's fixed configuration and derives each page's content security policy from
 * it. The page files moved in by build_app_context are the same ones security_policy later asks
 * for script hashes, so it needs a finished context.
 */
#include "shell/app_context.h"

#include <utility>

#include "updates/update_flow.h"

namespace hv {
namespace {

// The public half of the update-signing key pair; the secret half is never in the sources.
constexpr char kUpdatePublicKey[] =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IERFNzAwMkM3N0NFQTI2NEEKUldSS0p1cDh4d0p3"
    "M3M4WFRrZ1h4VkZTU09EV251YXpTTnBoWmN5U0ZvZHk1d3FnSmVFcGZwSEwK";

// A host the project owns; the manifest and the Terms of Use live under /backup/ there.
constexpr char kUpdateBase[] = "https://holvanta.com";

}  // namespace

std::string AppContext::security_policy(std::string_view page, std::string_view origin) const {
  std::string script_src = "'self'";
  for (const std::string& source : assets.global_script_hashes()) script_src += " " + source;
  // A null list adds nothing: such a page keeps 'self' and the global hashes. With one global
  // source G and one page source P the directive reads "script-src 'self' G P".
  if (const std::vector<std::string>* inline_sources = assets.page_script_hashes(page)) {
    for (const std::string& source : *inline_sources) script_src += " " + source;
  }
  // A connect-src of its own replaces default-src for connections, so `origin` must be named here
  // or the page could not call back.
  return "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src " + script_src +
         "; connect-src ipc: " + std::string(origin);
}

AppContext build_app_context(EmbeddedAssets assets) {
  // Designated initializers must follow the order in which the members are declared.
  return AppContext{
      .identity = {.product_name = "Holvanta Backup",
                   .version = HV_VERSION,
                   .identifier = "com.holvanta.backup",
                   .authors = "Holvanta",
                   .description = "Holvanta Backup",
                   .short_name = "holvanta-backup"},
      .window = {.label = "main",
                 .page = "/index.html",
                 .title = "Holvanta Backup",
                 .width = 1280,
                 .height = 800,
                 .min_width = 900,
                 .min_height = 600},
      .updater = {.base = kUpdateBase,
                  .endpoints = {manifest_url(kUpdateBase)},
                  .pubkey = kUpdatePublicKey,
                  .install_mode = "passive"},
      .assets = std::move(assets),
  };
}

}  // namespace hv
