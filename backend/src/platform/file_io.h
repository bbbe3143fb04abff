// Whole-file reads and writes over the installed machine.
#pragma once

#include <string>
#include <string_view>

#include "platform/machine.h"

namespace hv::platform {

// How much read_whole_file reads unless told otherwise.
inline constexpr size_t kReadLimit = 64u << 20;

// The whole content of a file, up to `limit` bytes (a larger file is refused with 8).
OsResult<std::string> read_whole_file(std::string_view path, size_t limit = kReadLimit);

// Writes `data` as the file's whole content: first to a temporary file beside it, which is
// flushed to the disk and then replaces the file, so neither a failed write nor a power cut
// leaves a short file; the folder is flushed after, so the new name lasts too. Blocks until
// the disk has the data.
OsResult<void> replace_file(std::string_view path, std::string_view data);

// Whether a file name is that of a temporary file replace_file makes ("{name}.{n}-{n}.tmp").
// One found while no write runs is the leftover of a write that was cut short.
bool is_replace_temp(std::string_view name);

}  // namespace hv::platform
