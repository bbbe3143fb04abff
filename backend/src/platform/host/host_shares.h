// Mounting a Windows share through GIO, as the desktop's file manager does: GVfs holds the
// connection and shows the share's files in its FUSE folder. A login is handed to GVfs by the
// mount operation itself, never on a command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/host_volumes.h"

// GLib's error record, as glib.h declares it.
typedef struct _GError GError;

namespace hv::platform {

// The FUSE folder GVfs shows its mounts in: "$XDG_RUNTIME_DIR/gvfs".
std::string default_gvfs_folder();
// The file system type of that folder's mount.
inline constexpr std::string_view kGvfsFuseType = "fuse.gvfsd-fuse";

// The Windows shares GVfs has mounted, as network volumes without a letter, from the folder
// names in its FUSE folder (mounted as `device`). Blocks while GVfs lists them.
std::vector<HostVolume> gvfs_share_volumes(const std::string& gvfs_folder, dev_t device);

// The share's folder where GVfs shows it when mounted from smb_uri; nothing when it is not
// there. For a share mounted a moment ago, before the folder's listing shows it.
std::optional<HostVolume> gvfs_share_volume(const std::string& gvfs_folder, dev_t device,
                                            std::string_view server, std::string_view share,
                                            uint16_t port);

// The share whose folder in GVfs's FUSE folder holds the host path `host`, read from that
// folder's name alone; nothing for a path elsewhere or in a folder that names no share.
std::optional<HostVolume> gvfs_share_volume_holding(const std::string& gvfs_folder, dev_t device,
                                                    std::string_view host);

struct ShareLogin {
  std::string user;
  std::string password;
};

// Mounts "smb://server[:port]/share/" for this session and blocks until GVfs answers: 0 when it
// is mounted (or already was), else the Windows networking code of the failure. With a login,
// that user name and password are given when the server asks; without one, the server is asked
// for a guest connection. A server that refuses what was given is not asked again.
uint32_t mount_smb_share(std::string_view server, std::string_view share, uint16_t port,
                         const std::optional<ShareLogin>& login);

// The Windows networking code for a failed GIO mount. `login_given`: a user name and password
// were offered (a refusal is then a failed logon, else a login being needed). GVfs reports
// most failures of the SMB client as a general failure carrying the system's error text,
// which is read for its cause.
uint32_t windows_code_for_mount_error(const GError& error, bool login_given);

}  // namespace hv::platform
