// The program's log: one line for each failure that would otherwise leave nothing to read (a
// thread's body that threw, a command answered with its fallback, a job that ended with an
// error). Lines go to standard error and, once start-up names a folder, to a file there that
// is kept to a few megabytes by rotation.
//
// Never log a password, a login or a file's contents: a line says what failed and why, with
// paths at most.
//
// Every function is thread-safe and never throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hv {

enum class LogLevel { kDebug, kInfo, kWarning, kError };

struct LogFileLimits {
  // A file that would grow past this is renamed to ".1" (the ".1" before it to ".2", the
  // older one dropped) and a new one begun.
  uint64_t max_bytes = 2 << 20;
  int older_files = 2;
};

inline constexpr char kLogFileName[] = "holvanta-backup.log";

// Writes from now on also to `folder`/holvanta-backup.log (a host path; the folder is made
// when missing). False when it cannot be opened: lines then go to standard error only.
bool open_log_file(const std::string& folder, LogFileLimits limits = {});
// Back to standard error only.
void close_log_file();

// Lines below `level` are dropped; kInfo until set.
void set_log_level(LogLevel level);

// One line with the time and level; line breaks in `text` become spaces.
void log_line(LogLevel level, std::string_view text);
inline void log_info(std::string_view text) { log_line(LogLevel::kInfo, text); }
inline void log_warning(std::string_view text) { log_line(LogLevel::kWarning, text); }
inline void log_error(std::string_view text) { log_line(LogLevel::kError, text); }

}  // namespace hv
