#include "platform/host/host_activity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>
#include <map>
#include <mutex>

#include "platform/clock.h"

namespace hv::platform {
namespace {

// The fields of a stat file (Documentation/block/stat.rst): those the count of work done adds
// (reads done, sectors read, writes done, sectors written), and the requests in flight.
constexpr int kDone[] = {0, 2, 4, 6};
constexpr int kInFlight = 8;
constexpr int kFieldsNeeded = 9;

std::string stat_file_of(dev_t device, const std::string& sys_dev_block) {
  return sys_dev_block + "/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)) +
         "/stat";
}

}  // namespace

std::optional<DeviceStat> device_stat_in(std::string_view text) {
  uint64_t fields[kFieldsNeeded] = {};
  size_t at = 0;
  for (uint64_t& field : fields) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), field);
    if (ec != std::errc()) return std::nullopt;
    at = static_cast<size_t>(end - text.data());
  }
  DeviceStat stat;
  for (int i : kDone) stat.done += fields[i];
  stat.in_flight = fields[kInFlight];
  return stat;
}

uint64_t DeviceWork::count(const DeviceStat& stat, int64_t now_ms) {
  if (stat.done != done_) {
    done_ = stat.done;
    done_at_ = now_ms;
  } else if (stat.in_flight > 0 && now_ms - done_at_ < kLongestRequestMs && now_ms > read_at_) {
    busy_ms_ += static_cast<uint64_t>(now_ms - read_at_);
  }
  read_at_ = now_ms;
  return stat.done + busy_ms_;
}

std::string block_stat_file(const MountEntry& m, const std::string& sys_dev_block) {
  struct stat st;
  if (m.source.rfind("/dev/", 0) == 0 && ::stat(m.source.c_str(), &st) == 0 &&
      S_ISBLK(st.st_mode)) {
    return stat_file_of(st.st_rdev, sys_dev_block);
  }
  // Major 0 numbers the file systems that have no device of their own.
  if (major(m.device) != 0) return stat_file_of(m.device, sys_dev_block);
  return {};
}

const MountEntry* mount_holding(const std::vector<MountEntry>& mounts, const std::string& host) {
  const MountEntry* holding = nullptr;
  for (const MountEntry& m : mounts) {
    bool holds = host == m.mount_point || host_path_below(host, m.mount_point);
    if (holds && (!holding || m.mount_point.size() > holding->mount_point.size())) holding = &m;
  }
  return holding;
}

std::optional<DeviceStat> read_device_stat(const std::string& stat_file) {
  if (stat_file.empty()) return std::nullopt;
  int fd = ::open(stat_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return device_stat_in(std::string_view(buf, static_cast<size_t>(n)));
}

std::optional<uint64_t> read_activity(const std::string& stat_file) {
  auto stat = read_device_stat(stat_file);
  if (!stat) return std::nullopt;
  // Shared by every reader of the file, which may be threads left behind on a hung volume.
  static std::mutex mu;
  static std::map<std::string, DeviceWork>* works = new std::map<std::string, DeviceWork>;
  std::lock_guard lock(mu);
  return (*works)[stat_file].count(*stat, clock().monotonic_ms());
}

}  // namespace hv::platform
