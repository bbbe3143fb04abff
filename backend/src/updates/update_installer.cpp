#include "updates/update_installer.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <span>

#include "platform/host_errors.h"
#include "updates/https_get.h"
#include "updates/minisign.h"
#include "util/strict_json.h"
#include "util/win_error.h"

namespace hv {
namespace {

constexpr uint64_t kManifestCap = 1 << 20;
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

std::string package_prefix(const std::filesystem::path& program) {
  return "." + program.filename().string() + ".update-";
}

// A package file beside the program, open and locked while this lives, so that another
// instance's clean-up at start leaves it alone; removed with this unless it became the program.
class PackageFile {
 public:
  // A new file that no one else can have opened: created exclusively under a random name,
  // readable and writable by the owner only, and not runnable before its signature is checked.
  static Result<std::unique_ptr<PackageFile>> create_beside(const std::filesystem::path& program) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::string path =
          (program.parent_path() / (package_prefix(program) + std::to_string(randombytes_random())))
              .string();
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 && errno == EEXIST) continue;
      if (fd < 0) return fail(os_error(errno));
      // Held by a clean-up that found it between our create and this lock: it goes away.
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        continue;
      }
      return std::unique_ptr<PackageFile>(new PackageFile(fd, std::move(path)));
    }
    return fail(os_error(EEXIST));
  }

  ~PackageFile() {
    // Removed while still locked, so no clean-up can be part-way through it.
    if (!path_.empty()) ::unlink(path_.c_str());
    ::close(fd_);
  }
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // It has been renamed over the program: nothing to remove.
  void became_program() { path_.clear(); }

 private:
  PackageFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// Reads the file from its start, through its descriptor: what is checked is what was written.
ReadSome read_from_start(int fd) {
  return [fd, offset = off_t{0}](std::span<char> buffer) mutable -> Result<size_t> {
    for (;;) {
      ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(os_error(errno));
      offset += n;
      return static_cast<size_t>(n);
    }
  };
}

// The new program takes the old one's place in one step: a crash leaves either the old file or
// the whole new one, never a part. It keeps the old file's permission bits.
Result<void> replace_program(PackageFile& package, const std::string& program_path) {
  struct stat old;
  if (::stat(program_path.c_str(), &old) != 0) return fail(os_error(errno));
  if (::fchmod(package.fd(), old.st_mode & 0777) != 0) return fail(os_error(errno));
  if (::fsync(package.fd()) != 0) return fail(os_error(errno));
  if (::rename(package.path().c_str(), program_path.c_str()) != 0) return fail(os_error(errno));
  package.became_program();
  // Makes the rename itself durable; the install has happened even when this fails.
  std::filesystem::path folder = std::filesystem::path(program_path).parent_path();
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
    package_.reset();
    auto file = PackageFile::create_beside(config_.program_path);
    if (!file) return fail(file.error());
    const int fd = (*file)->fd();
    Result<void> got =
        https_download(release.url, {kPackageTimeoutMs, config_.max_package_bytes, config_.ca_file},
                       [fd](std::string_view bytes) { return write_all(fd, bytes); });
    if (!got) return fail(got.error());
    package_ = std::move(*file);
    return package_->path();
  }

  Result<void> install(const Release& release, const std::string& package) override {
    // Removed on every way out but the rename.
    std::unique_ptr<PackageFile> file = std::move(package_);
    if (!file || file->path() != package) return fail("The downloaded update is missing");
    Result<std::string> comment =
        verify_minisign(read_from_start(file->fd()), release.signature, config_.public_key);
    if (!comment) return fail(comment.error());
    // Without this any file signed with the key could be offered as any version.
    const std::string expected = config_.program_name + " " + release.version;
    if (*comment != expected) return fail("The update is not signed as " + expected);
    return replace_program(*file, config_.program_path);
  }

  Result<void> restart() override {
    std::vector<char*> argv;
    for (std::string& arg : config_.restart_args) argv.push_back(arg.data());
    if (argv.empty()) argv.push_back(config_.program_path.data());
    argv.push_back(nullptr);
    // The new program opens its own sockets and files; these (the page's server among them)
    // would otherwise stay open, unanswered, in it. A failed exec keeps them working.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(config_.program_path.c_str(), argv.data());
    return fail(os_error(errno));
  }

 private:
  InstallerConfig config_;
  std::unique_ptr<PackageFile> package_;  // downloaded, not yet installed
};

}  // namespace

std::unique_ptr<UpdateInstaller> make_update_installer(InstallerConfig config) {
  return std::make_unique<HttpsUpdateInstaller>(std::move(config));
}

void remove_leftover_packages(const std::string& program_path) {
  const std::filesystem::path program(program_path);
  const std::string prefix = package_prefix(program);
  std::error_code ec;
  // Stepped with an error code: this runs at start, where a folder that cannot be listed must
  // not stop the program.
  for (std::filesystem::directory_iterator it(program.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::filesystem::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    std::string_view digits = std::string_view(name).substr(std::min(name.size(), prefix.size()));
    if (!name.starts_with(prefix) || digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    int fd = ::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    // A download or install under way holds its file locked.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlink(entry.path().c_str());
    }
    ::close(fd);
  }
}

}  // namespace hv
