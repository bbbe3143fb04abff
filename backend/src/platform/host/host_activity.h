// How busy the device under a volume is, from the kernel's counters of its block device in sysfs:
// read without ever waiting on the volume, however stuck its driver is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/host_mounts.h"

namespace hv::platform {

// The reads and writes a block device's stat file counts as done, and the sectors they moved,
// as one count: it grows only as the device completes requests (requests waiting at a device
// that hangs count nothing). Nothing when the text is not such a file.
std::optional<uint64_t> activity_in_stat(std::string_view text);

// The stat file of the block device mount `m` lives on, under `sys_dev_block` (the kernel's
// /sys/dev/block, by major:minor): its source's when that names a block device (a FUSE driver
// serving a stick shows the stick there), else its own device's when that is a block device;
// empty when neither (a network share, a folder of memory).
std::string block_stat_file(const MountEntry& m,
                            const std::string& sys_dev_block = "/sys/dev/block");

// The mount that holds host path `host` by name: the innermost; null when none does.
const MountEntry* mount_holding(const std::vector<MountEntry>& mounts, const std::string& host);

// The count read from a stat file; nothing when it cannot be read.
std::optional<uint64_t> read_activity(const std::string& stat_file);

}  // namespace hv::platform
