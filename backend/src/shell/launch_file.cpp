/*
 * Writes a small HTML page into a fresh private folder and ties both to one object, so they go
 * when it is destroyed or told to remove them. The factory picks a base folder, makes the new
 * folder, takes ownership of it and only then writes the page; url() turns the resulting path into
 * an address. The folder's name is fixed at construction, and the mutex guards only the removal.
 */
#include "shell/launch_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace hv {
namespace {

std::string private_base() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return runtime;
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  return ec ? "/tmp" : temp.string();
}

std::string error_text(std::string_view what, int error) {
  return std::string(what) + ": " + std::generic_category().message(error);
}

// A file address for `path`, with every byte outside the plain ones percent-encoded.
std::string file_url(std::string_view path) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string url = "file://";
  // Unsigned bytes keep both digit lookups below within the 16 digits: a space (0x20) gives "%20"
  // and the byte 0xC3 gives "%C3".
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("/-._~").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kDigits[c >> 4];
      url += kDigits[c & 15];
    }
  }
  return url;
}

// A refresh rather than a script or a form, so the page needs nothing the browser might block.
std::string refresh_page(const std::string& launch_address) {
  return "<!doctype html>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta http-equiv=\"refresh\" content=\"0; url=" +
         launch_address + "\">\n";
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Result<std::shared_ptr<LaunchFile>> LaunchFile::create(const std::string& launch_address) {
  std::string pattern = private_base() + "/holvanta-launch-XXXXXX";
  // mkdtemp makes the folder new, with mode 0700.
  if (!::mkdtemp(pattern.data())) {
    return fail(error_text("the launch folder cannot be made in " + private_base(), errno));
  }
  // Owned from here on, so each failing return below also deletes the folder through the
  // destructor.
  std::shared_ptr<LaunchFile> file(new LaunchFile(pattern));
  int fd = ::open(file->path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(error_text("the launch file cannot be made", errno));
  bool written = write_all(fd, refresh_page(launch_address));
  // Saved before close, which may set errno itself.
  int error = errno;
  // A failed close can report a write error late; an earlier write error keeps precedence.
  if (::close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (!written) return fail(error_text("the launch file cannot be written", error));
  return file;
}

LaunchFile::~LaunchFile() { remove(); }

std::string LaunchFile::url() const { return file_url(path()); }

void LaunchFile::remove() {
  std::lock_guard lock(mu_);
  if (removed_) return;
  removed_ = true;
  ::unlink(path().c_str());
  ::rmdir(folder_.c_str());
}

}  // namespace hv
