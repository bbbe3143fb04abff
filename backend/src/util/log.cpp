/*
 * Sends each log line to standard error and, while a log file is open, appends it there as well.
 * The file's descriptor, path, size and limits sit in one object behind one mutex, while the level
 * threshold is a separate atomic read before any text is built. Each append is counted in the
 * size, and the line that would pass the limit first triggers a rotation.
 */
#include "util/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

namespace hv {
namespace {

struct LogFile {
  std::mutex mu;
  int fd = -1;
  std::string path;
  uint64_t size = 0;
  LogFileLimits limits;
};

LogFile& log_file() {
  // Never destroyed: threads that outlive main may still write a line.
  static LogFile* file = new LogFile;
  return *file;
}

std::atomic<LogLevel> g_level{LogLevel::kInfo};

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kWarning:
      return "warning";
    case LogLevel::kError:
      return "error";
  }
  // Reached only by a value outside the enum.
  return "error";
}

std::string utc_now() {
  auto now = std::chrono::system_clock::now();
  time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The remainder after whole seconds: 12345 ms since the epoch leaves 345.
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) %
                std::chrono::milliseconds(1000);
  tm parts{};
  gmtime_r(&seconds, &parts);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(millis.count()));
  return text;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // A signal interrupted the write before any byte went out, so it is tried again; another
    // failure drops the rest of the line.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Private to the user: a line may name the user's folders. Not inherited by the programs the
// back end starts.
int open_for_append(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

// Called with the file's lock held.
void rotate(LogFile& file) {
  ::close(file.fd);
  file.fd = -1;
  // Oldest first, so that no rename overwrites a file still to be moved: with older_files 2, ".1"
  // becomes ".2", then the current file becomes ".1".
  for (int n = file.limits.older_files; n >= 1; --n) {
    std::string older = file.path + "." + std::to_string(n);
    std::string newer = n == 1 ? file.path : file.path + "." + std::to_string(n - 1);
    ::rename(newer.c_str(), older.c_str());
  }
  // With no older file kept the full one is simply begun again.
  ::unlink(file.path.c_str());
  file.fd = open_for_append(file.path);
  file.size = 0;
}

}  // namespace

bool open_log_file(const std::string& folder, LogFileLimits limits) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::string path = (std::filesystem::path(folder) / kLogFileName).string();
  int fd = open_for_append(path);
  struct stat st {};
  // After a failed open, st stays zeroed, so the size is 0 there too.
  if (fd >= 0 && ::fstat(fd, &st) != 0) st.st_size = 0;
  LogFile& file = log_file();
  std::lock_guard lock(file.mu);
  // The former file is closed even when the new one could not be opened.
  if (file.fd >= 0) ::close(file.fd);
  file.fd = fd;
  file.path = fd >= 0 ? path : std::string();
  file.size = static_cast<uint64_t>(st.st_size);
  file.limits = limits;
  return fd >= 0;
}

void close_log_file() {
  LogFile& file = log_file();
  std::lock_guard lock(file.mu);
  if (file.fd >= 0) ::close(file.fd);
  file.fd = -1;
  file.path.clear();
}

void set_log_level(LogLevel level) { g_level.store(level); }

void log_line(LogLevel level, std::string_view text) {
  if (level < g_level.load()) return;
  try {
    std::string line = utc_now() + " " + level_name(level) + ": ";
    for (char c : text) line += c == '\n' || c == '\r' ? ' ' : c;
    line += '\n';
    LogFile& file = log_file();
    std::lock_guard lock(file.mu);
    // Written under the file's lock too, so lines from several threads do not mix.
    write_all(STDERR_FILENO, line);
    if (file.fd < 0) return;
    // An empty file is never rotated: a line longer than max_bytes goes into it whole.
    if (file.size > 0 && file.size + line.size() > file.limits.max_bytes) rotate(file);
    // The rotation may have failed to open the new file.
    if (file.fd < 0) return;
    write_all(file.fd, line);
    file.size += line.size();
  } catch (...) {
    // Out of memory for the line: nothing more can be said.
  }
}

}  // namespace hv
