// What the update flow asks of the installer: is there a newer release, its package bytes, a
// signed install, a restart. Errors are texts for the user. The product's installer reads the
// manifest over HTTPS and checks minisign signatures with the built-in public key; tests give
// their own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace hv {

// A newer release, as the manifest names it.
struct Release {
  std::string version;
  std::string url;        // the package's https address
  std::string signature;  // the package's minisign signature file, as text
  bool operator==(const Release&) const = default;
};

class UpdateInstaller {
 public:
  virtual ~UpdateInstaller() = default;
  // A release newer than the running version; none when there is no newer one.
  virtual Result<std::optional<Release>> check() = 0;
  // The package, whole. Blocks for the download.
  virtual Result<std::string> download(const Release& release) = 0;
  // Checks the package's signature against the built-in key before anything is written, then
  // puts the new program in place of the running one.
  virtual Result<void> install(const Release& release, const std::string& package) = 0;
  // Starts the installed program in place of this one. In the product it returns only when
  // that failed, with the system's text; a test's may return success.
  virtual Result<void> restart() = 0;
};

// Where the product's installer looks and what it trusts.
struct InstallerConfig {
  std::string manifest_url;     // "{base}/backup/latest.json"
  std::string public_key;       // minisign public-key file, base64 text
  std::string current_version;  // the running program's version
  std::string program_path;     // the executable an install replaces
  std::vector<std::string> restart_args;  // argv of the restarted program, argv[0] first
  std::string ca_file;  // extra certificate authorities to trust (tests); "" for the system's
};

// The product's installer: HTTPS with certificate checks always on, size caps and time limits,
// minisign signatures checked with the configured key, the executable replaced by one rename.
std::unique_ptr<UpdateInstaller> make_update_installer(InstallerConfig config);

}  // namespace hv
