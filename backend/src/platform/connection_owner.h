// Which local user holds the other end of a TCP connection on this PC, from the kernel's socket
// table: the socket-diagnostics netlink family (exact lookups by the connection's addresses),
// else /proc/net/tcp and /proc/net/tcp6. The other end is found however its socket was made:
// IPv4, IPv6, IPv6 on an IPv4 address (::ffff:127.0.0.1), bound to a device or not.
#pragma once

#include <sys/types.h>

#include <string>

namespace hv::platform {

struct PeerOwner {
  enum class Answer {
    kFound,     // `uid` created the socket at the other end
    kNotKnown,  // the table was read and holds no live socket there: gone, or not on this PC
    kNoTable,   // no socket table could be read
  };
  Answer answer = Answer::kNoTable;
  uid_t uid = 0;
};

// The owner of the other end of connected TCP socket `fd` (IPv4 or IPv6; any other socket is
// not known). Never waits for the peer: a netlink request for the connection, and one more for
// each network device when that misses, each answered by the kernel at once.
// Reads the /proc tables only while netlink cannot answer, or has not yet shown that it can.
// Thread-safe.
PeerOwner connection_owner(int fd);

// The two ways, each on its own. `proc_net` is the folder holding tcp and tcp6.
PeerOwner connection_owner_by_netlink(int fd);
PeerOwner connection_owner_from_tables(int fd, const std::string& proc_net = "/proc/net");

}  // namespace hv::platform
