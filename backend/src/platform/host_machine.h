// This Linux PC as a Windows machine: C: is "/", other volumes mounted under /media,
// /run/media and /mnt take the next letters from D: in mount-point order.
#pragma once

#include <chrono>
#include <mutex>

#include "platform/mapped_machine.h"

namespace hv::platform {

struct HostVolume {
  char letter = 'C';
  std::string mount_point;  // host folder
  std::string fs_type;
  std::string device;       // "/dev/sdb1", or the source text of a network mount
  DriveType type = DriveType::kFixed;
};

// Reads /proc/self/mountinfo text into the volume list, letters assigned.
std::vector<HostVolume> volumes_from_mountinfo(std::string_view mountinfo);

class HostMachine : public MappedMachine {
 public:
  uint32_t logical_drives() override;
  DriveType drive_type(std::string_view root) override;
  OsResult<std::string> volume_label(std::string_view root) override;
  std::optional<std::string> env(std::string_view name) override;
  std::optional<std::string> known_folder(KnownFolder folder) override;
  std::optional<RegValue> read_registry(std::string_view key,
                                        std::string_view value_name) override;

  // The Windows path of a host path ("/home/ann" is "C:\home\ann").
  std::string windows_path(std::string_view host);

 protected:
  OsResult<Mount> mount_for(std::string_view root) override;

 private:
  std::vector<HostVolume> volumes();
  std::optional<HostVolume> volume(std::string_view root);

  std::mutex mu_;
  std::vector<HostVolume> volumes_;
  std::chrono::steady_clock::time_point read_at_{};
};

}  // namespace hv::platform
