// Reading the kernel's line for a process in /proc/<pid>/stat.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace hv::platform {

// Field 22 of a /proc/<pid>/stat line: when the process started, in clock ticks since boot.
// The name in field 2 may hold spaces and parentheses, so fields are counted from its last
// ")". Nothing when the line has no such field.
std::optional<uint64_t> stat_start_time(std::string_view stat_line);

}  // namespace hv::platform
