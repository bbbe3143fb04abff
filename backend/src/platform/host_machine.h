// This Linux PC as a Windows machine: C: is "/", other volumes mounted under /media,
// /run/media and /mnt take the next letters from D: in mount-point order.
#pragma once

#include <chrono>
#include <mutex>

#include "platform/mapped_machine.h"

namespace hv::platform {

// `volumes_from_mountinfo` lists drive volumes; network mounts elsewhere are kept apart so a
// share path can find them.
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
  std::optional<std::vector<std::string>> running_programs() override;
  uint32_t add_connection(std::string_view share_root, const std::optional<std::string>& user,
                          const std::optional<std::string>& password) override;
  void store_credential(std::string_view server, std::string_view user,
                        std::string_view password) override;
  void eject(char letter) override;
  void shell_open(std::string_view target) override;
  // A network volume whose server has gone may hang the call; it is given up after 5 s.
  OsResult<DiskSpace> disk_space(std::string_view path) override;
  std::optional<std::string> pick_folder(const std::optional<std::string>& title,
                                         const std::optional<std::string>& start) override;

  // The Windows path of a host path ("/home/ann" is "C:\home\ann").
  std::string windows_path(std::string_view host);

 protected:
  OsResult<Mount> mount_for(std::string_view root) override;

 private:
  std::vector<HostVolume> volumes();
  std::optional<HostVolume> volume(std::string_view root);
  // The network mount whose source is the share "\\server\share".
  std::optional<HostVolume> share_volume(std::string_view share_root);

  std::mutex mu_;
  std::vector<HostVolume> volumes_;
  std::chrono::steady_clock::time_point read_at_{};
};

}  // namespace hv::platform
