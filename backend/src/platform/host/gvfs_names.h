// How GIO names a Windows share: the smb:// address it mounts, and the folder GVfs shows the
// mounted share at below its FUSE folder ("smb-share:port=1445,server=nas,share=backups"). Pure
// text functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hv::platform {

// The text case-folded as GVfs keeps server and share names; text that is not UTF-8 has A-Z
// lowered only.
std::string case_folded(std::string_view text);

// The address GIO mounts for "\\server\share": "smb://server[:port]/share/", each name escaped
// as a URI part (non-ASCII letters kept). Port 0 is the standard one.
std::string smb_uri(std::string_view server, std::string_view share, uint16_t port);

// The folder name GVfs gives the share when it is mounted from smb_uri: the mount's keys in
// order, each value case-folded (server and share) and escaped as GVfs escapes it.
std::string gvfs_share_folder(std::string_view server, std::string_view share, uint16_t port);

struct GvfsShare {
  std::string server;  // as GVfs keeps it: case-folded
  std::string share;
};

// The share a GVfs folder name stands for, whatever other keys it carries (user, domain,
// port); nothing for a folder of another kind of mount or a name that is not one of GVfs's.
std::optional<GvfsShare> share_of_gvfs_folder(std::string_view name);

}  // namespace hv::platform
