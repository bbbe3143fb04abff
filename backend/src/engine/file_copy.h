// What the job threads share to move bytes: one file copy that reports progress per block and
// honours the pause, the two ways of touching Progress while bytes move, the name of a
// partial copy beside its target and the date text of a phone copy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "jobs/app_state.h"
#include "platform/machine.h"

namespace hv {

inline constexpr size_t kCopyBlock = 1 << 20;
inline constexpr int64_t kPauseLookMs = 300;

// Adds n to Progress.done and stamps moved_at with now, under the Progress lock.
void add_progress(Locked<Progress>& progress, uint64_t n);

// Returns once Progress.paused is false; while it is set, looks again every 300 ms of the
// installed clock, with no time limit. Never holds the lock while sleeping.
void wait_while_paused(Locked<Progress>& progress);

// Copies `source` into `target` (created, or emptied first) in 1 MiB blocks; after each block
// adds it to Progress.done and waits while paused. The target gets the source's last-write
// time (a failure to set it is ignored). Returns the bytes copied, which may exceed the size
// seen at the start when the source grows meanwhile. On failure returns the first system
// error: the target keeps what was written and the blocks already counted stay counted; the
// caller deals with the half-written target, and `failed_end`, when given, tells whether
// reading the source or writing the target failed.
enum class CopyEnd { kSource, kTarget };
platform::OsResult<uint64_t> copy_file(std::string_view source, std::string_view target,
                                       Locked<Progress>& progress, CopyEnd* failed_end = nullptr);

// `path` with its last component replaced by `name`; `name` is appended when the path has no
// last component (a root, or nothing).
std::string with_name(std::string_view path, std::string_view name);

// The local date and time of `unix_seconds` in a strftime pattern, in the PC's time zone.
std::string format_local(int64_t unix_seconds, const char* pattern);

// The local date of `unix_seconds` as "YYYY-MM-DD".
std::string format_ymd(int64_t unix_seconds);

}  // namespace hv
