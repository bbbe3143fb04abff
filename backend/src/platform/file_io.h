// Whole-file reads and writes over the installed machine.
#pragma once

#include <string>
#include <string_view>

#include "platform/machine.h"

namespace hv::platform {

// The whole content of a file, up to `limit` bytes (a larger file is refused with 8).
OsResult<std::string> read_whole_file(std::string_view path, size_t limit = 64u << 20);

// Writes `data` as the file's whole content: first to a temporary file beside it, which then
// replaces the file, so a failed write leaves the earlier file whole.
OsResult<void> replace_file(std::string_view path, std::string_view data);

}  // namespace hv::platform
