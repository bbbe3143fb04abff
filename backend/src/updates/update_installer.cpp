#include "updates/update_installer.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>

#include "platform/mapped_machine.h"
#include "updates/https_get.h"
#include "updates/minisign.h"
#include "util/strict_json.h"
#include "util/win_error.h"

namespace hv {
namespace {

constexpr uint64_t kManifestCap = 1 << 20;
constexpr uint64_t kPackageCap = uint64_t{512} << 20;
constexpr int64_t kManifestTimeoutMs = 25'000;
// Room for a slow line; the transfer still ends.
constexpr int64_t kPackageTimeoutMs = 30 * 60'000;
constexpr std::string_view kBadManifest = "The update information from the server is not valid";

// "1.10.0" as {1, 10, 0}; nothing for a text that is not dot-separated numbers.
std::optional<std::vector<uint64_t>> parse_version(std::string_view text) {
  std::vector<uint64_t> parts;
  while (true) {
    size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return {};
    parts.push_back(n);
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// Part by part as numbers; a missing part counts as 0, so "1.2" equals "1.2.0".
bool is_newer(const std::vector<uint64_t>& candidate, const std::vector<uint64_t>& current) {
  for (size_t i = 0; i < std::max(candidate.size(), current.size()); ++i) {
    uint64_t a = i < candidate.size() ? candidate[i] : 0;
    uint64_t b = i < current.size() ? current[i] : 0;
    if (a != b) return a > b;
  }
  return false;
}

// {"version": "1.4.0", "url": "https://...", "signature": "<.minisig text>"}; other keys are
// left for later releases.
Result<Release> parse_manifest(std::string_view text) {
  auto json = parse_strict(text);
  if (!json || !json->is_object()) return fail(std::string(kBadManifest));
  Release release;
  for (auto [key, field] : {std::pair{"version", &release.version},
                            {"url", &release.url},
                            {"signature", &release.signature}}) {
    auto it = json->find(key);
    if (it == json->end() || !it->is_string()) return fail(std::string(kBadManifest));
    *field = it->get<std::string>();
  }
  if (!parse_version(release.version) || !release.url.starts_with("https://")) {
    return fail(std::string(kBadManifest));
  }
  return release;
}

std::string os_error(int err) {
  return OsError{platform::windows_code_for_errno(err, false)}.message();
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// A new file beside `target` that no one else can have opened: created exclusively under a
// random name, readable and runnable by the owner only.
Result<std::pair<int, std::string>> create_private_beside(const std::filesystem::path& target) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string name =
        "." + target.filename().string() + ".update-" + std::to_string(randombytes_random());
    std::string path = (target.parent_path() / name).string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (fd >= 0) return std::pair{fd, path};
    if (errno != EEXIST) return fail(os_error(errno));
  }
  return fail(os_error(EEXIST));
}

// The new program takes the old one's place in one step: a crash leaves either the old file or
// the whole new one, never a part.
Result<void> replace_program(const std::string& program_path, std::string_view bytes) {
  std::filesystem::path target(program_path);
  auto created = create_private_beside(target);
  if (!created) return fail(created.error());
  auto [fd, temp] = *created;
  Result<void> written = write_all(fd, bytes);
  // The umask may have taken bits the new program needs.
  if (written && ::fchmod(fd, 0700) != 0) written = fail(os_error(errno));
  if (written && ::fsync(fd) != 0) written = fail(os_error(errno));
  if (::close(fd) != 0 && written) written = fail(os_error(errno));
  if (written && ::rename(temp.c_str(), program_path.c_str()) != 0) {
    written = fail(os_error(errno));
  }
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  // Makes the rename itself durable; the install has happened even when this fails.
  int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

class HttpsUpdateInstaller : public UpdateInstaller {
 public:
  explicit HttpsUpdateInstaller(InstallerConfig config) : config_(std::move(config)) {}

  Result<std::optional<Release>> check() override {
    auto current = parse_version(config_.current_version);
    if (!current) return fail("The running version is not readable");
    auto text =
        https_get(config_.manifest_url, {kManifestTimeoutMs, kManifestCap, config_.ca_file});
    if (!text) return fail(text.error());
    auto release = parse_manifest(*text);
    if (!release) return fail(release.error());
    if (!is_newer(*parse_version(release->version), *current)) return std::optional<Release>();
    return std::optional<Release>(std::move(*release));
  }

  Result<std::string> download(const Release& release) override {
    return https_get(release.url, {kPackageTimeoutMs, kPackageCap, config_.ca_file});
  }

  Result<void> install(const Release& release, const std::string& package) override {
    // Nothing is written before the package is known to be ours.
    Result<void> verified = verify_minisign(package, release.signature, config_.public_key);
    if (!verified) return verified;
    return replace_program(config_.program_path, package);
  }

  Result<void> restart() override {
    std::vector<char*> argv;
    for (std::string& arg : config_.restart_args) argv.push_back(arg.data());
    if (argv.empty()) argv.push_back(config_.program_path.data());
    argv.push_back(nullptr);
    ::execv(config_.program_path.c_str(), argv.data());
    return fail(os_error(errno));
  }

 private:
  InstallerConfig config_;
};

}  // namespace

std::unique_ptr<UpdateInstaller> make_update_installer(InstallerConfig config) {
  return std::make_unique<HttpsUpdateInstaller>(std::move(config));
}

}  // namespace hv
