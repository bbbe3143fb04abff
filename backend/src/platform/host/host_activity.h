// How busy the device under a volume is, from the kernel's counters of its block device in sysfs:
// read without ever waiting on the volume, however stuck its driver is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/answer_windows.h"
#include "platform/host/host_mounts.h"

namespace hv::platform {

// What a block device's stat file tells of its work: the reads and writes it has done and the
// sectors they moved, as one count, and the requests it holds in flight.
struct DeviceStat {
  uint64_t done = 0;
  uint64_t in_flight = 0;
};

// Nothing when the text is not such a file.
std::optional<DeviceStat> device_stat_in(std::string_view text);

// One device's work as one count, from its stats read one after another: it grows as the
// device completes requests, and with the time that passes while it holds requests in flight,
// as long as it completed one within kLongestRequestMs. So a device busy writing out moves all
// the time, and one that hangs stands still, with requests waiting at it or not.
class DeviceWork {
 public:
  uint64_t count(const DeviceStat& stat, int64_t now_ms);

 private:
  std::optional<uint64_t> done_;
  int64_t done_at_ = 0;  // when done_ was last seen to change
  int64_t read_at_ = 0;  // when the stats were last read
  uint64_t busy_ms_ = 0;
};

// The stat file of the block device mount `m` lives on, under `sys_dev_block` (the kernel's
// /sys/dev/block, by major:minor): its source's when that names a block device (a FUSE driver
// serving a stick shows the stick there), else its own device's when that is a block device;
// empty when neither (a network share, a folder of memory).
std::string block_stat_file(const MountEntry& m,
                            const std::string& sys_dev_block = "/sys/dev/block");

// The mount that holds host path `host` by name: the innermost; null when none does.
const MountEntry* mount_holding(const std::vector<MountEntry>& mounts, const std::string& host);

// The stat file's fields as they are now; nothing when it cannot be read.
std::optional<DeviceStat> read_device_stat(const std::string& stat_file);

// The device's work count (DeviceWork) read from a stat file, counted by the installed clock
// with the file's earlier reads by this process; nothing when it cannot be read.
std::optional<uint64_t> read_activity(const std::string& stat_file);

}  // namespace hv::platform
