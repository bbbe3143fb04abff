// What the update flow asks of the installer: is there a newer release, its package, a signed
// install, a restart. Errors are texts for the user. The product's installer reads the
// manifest over HTTPS and checks minisign signatures with the configured public key; tests give
// their own.
#pragma once

#include <cstdint>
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

// Calls come from one check at a time (the update flow makes checks exclusive), in the order
// check, download, install, restart.
class UpdateInstaller {
 public:
  virtual ~UpdateInstaller() = default;
  // A release newer than the running version; none when there is no newer one.
  virtual Result<std::optional<Release>> check() = 0;
  // Fetches the package and gives what install takes. Blocks for the download.
  virtual Result<std::string> download(const Release& release) = 0;
  // Checks the downloaded package's signature and that its trusted comment names this program
  // and exactly the release's version, then puts the new program in place of the running one.
  virtual Result<void> install(const Release& release, const std::string& package) = 0;
  // Starts the installed program in place of this one. In the product it returns only when
  // that failed, with the system's text; a test's may return success.
  virtual Result<void> restart() = 0;
};

inline constexpr uint64_t kPackageCap = uint64_t{512} << 20;

// Where the product's installer looks and what it trusts.
struct InstallerConfig {
  std::string manifest_url;     // "{base}/backup/latest.json"
  std::string public_key;       // minisign public-key file, base64 text
  std::string current_version;  // the running program's version
  std::string program_name;     // a package's trusted comment is "{program_name} {version}"
  std::string program_path;     // the executable an install replaces
  std::vector<std::string> restart_args;  // argv of the restarted program, argv[0] first
  std::string ca_file;  // extra certificate authorities to trust (tests); "" for the system's
  uint64_t max_package_bytes = kPackageCap;
};

// The product's installer: HTTPS with certificate checks always on, size caps and time limits.
// download streams the package into a new private file beside the program and gives that
// file's path; the file goes away when the install fails, when the next download begins or with
// the installer, and is renamed over the program when the install succeeds. The new program
// keeps the old file's permission bits.
std::unique_ptr<UpdateInstaller> make_update_installer(InstallerConfig config);

// Removes the package files of installs cut short beside `program_path`
// (".{name}.update-{digits}"), except one that a running download or install holds.
void remove_leftover_packages(const std::string& program_path);

}  // namespace hv
