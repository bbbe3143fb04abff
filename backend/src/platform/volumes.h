// The machine's volumes: drive letters, their kinds, labels and room, network shares and the
// logins they take, and ejecting a drive.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os_result.h"
#include "util/enum_text.h"
#include "util/result.h"
#include "util/shown_paths.h"

namespace hv::platform {

enum class DriveType : uint32_t {
  kUnknown = 0,
  kNoRootDir = 1,
  kRemovable = 2,
  kFixed = 3,
  kRemote = 4,
  kCdrom = 5,
  kRamdisk = 6,
};

}  // namespace hv::platform

// The texts a described machine names its drives' types by; kNoRootDir has none.
template <>
struct hv::EnumTexts<hv::platform::DriveType> {
  using DriveType = platform::DriveType;
  static constexpr std::array<std::pair<DriveType, std::string_view>, 6> kTexts{{
      {DriveType::kFixed, "fixed"},
      {DriveType::kRemovable, "removable"},
      {DriveType::kRemote, "network"},
      {DriveType::kCdrom, "cdrom"},
      {DriveType::kRamdisk, "ramdisk"},
      {DriveType::kUnknown, "unknown"},
  }};
};

namespace hv::platform {

struct DiskSpace {
  uint64_t total = 0;
  uint64_t free_to_caller = 0;  // quotas applied
  uint64_t total_free = 0;
};

// A reading of one device's count, as Volumes::volume_activity gives it, taken when called.
using DeviceActivity = std::function<std::optional<uint64_t>()>;

// Drives and network shares: what is plugged in and connected, not what is on it.
class Volumes {
 public:
  virtual ~Volumes() = default;

  virtual uint32_t logical_drives() = 0;  // bit 0 = A: ... bit 25 = Z:
  virtual DriveType drive_type(std::string_view root) = 0;
  virtual OsResult<std::string> volume_label(std::string_view root) = 0;
  // What tells the volume holding `path` from every other volume, the same each time it is
  // plugged in; nothing when the volume is not there or the machine cannot tell (a share).
  virtual std::optional<std::string> volume_identity(std::string_view /*path*/) {
    return std::nullopt;
  }
  // The volume whose drive letter is never given to another volume while it is unplugged, as
  // the backup place's: the last one told, nothing for none. A machine whose letters are not
  // its own to give ignores it.
  virtual void keep_letter(const std::optional<std::string>& /*identity*/) {}
  // The space of the volume that holds `path`; a failure when the system cannot tell.
  virtual OsResult<DiskSpace> disk_space(std::string_view path) = 0;
  // How long a look at a volume is waited for before the volume counts as not answering;
  // nothing on a machine whose volumes always answer.
  virtual std::optional<std::chrono::milliseconds> volume_limit() { return std::nullopt; }
  // A count that grows while the device under the volume holding `path` reads or writes: what
  // tells a slow drive at work from one that stopped. Nothing where the machine sees no device
  // (a network share, a described drive). Never waits on the volume; any thread.
  virtual std::optional<uint64_t> volume_activity(std::string_view /*path*/) {
    return std::nullopt;
  }
  // Whether the device under the volume holding `path` holds requests it has not completed yet:
  // with a count that stands, the sign of a device that hangs, whatever the kernel still
  // answers from memory. Nothing where volume_activity gives nothing. Never waits; any thread.
  virtual std::optional<bool> volume_holds_requests(std::string_view /*path*/) {
    return std::nullopt;
  }

  // Connects a network share ("\\server\share") for this session without a drive letter,
  // with the given login or, without one, the logon's or a stored one. Gives the Windows
  // networking result code: 0 on success.
  virtual uint32_t add_connection(std::string_view share_root,
                                  const std::optional<std::string>& user,
                                  const std::optional<std::string>& password) = 0;
  // Keeps a login for a server in the system's credential store; false when it could not be
  // kept (no store runs), so the user is not told it was.
  virtual bool store_credential(std::string_view server, std::string_view user,
                                std::string_view password) = 0;

  // Asks the system to eject the drive with this letter and waits until the request ends.
  // Whether it worked shows in whether the drive is still there afterwards; a request the system
  // refuses outright (no tool to eject with, or the tool says no) fails with the cause, in
  // sentences for the user.
  virtual Result<void> eject(char letter) = 0;

  // Each root's shown form, longest root first (util/shown_paths.h): the folders a Linux
  // desktop shows its drives in. Empty on a machine whose user reads Windows paths.
  virtual std::vector<ShownRoot> shown_roots() { return {}; }
};

// The installed machine's volumes (see machine()).
Volumes& volumes();

// `path` as the user of the installed machine reads it: path_as_shown with its shown_roots.
// Reads the mount table at most as often as the machine reads it anyway; any thread.
std::string path_as_shown(std::string_view path);

}  // namespace hv::platform
