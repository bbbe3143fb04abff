#include "platform/connection_owner.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace hv::platform {
namespace {

// One end of a connection: family, address bytes as the kernel keeps them (network order) and
// port in network order. An IPv4 address reached through an IPv6 socket (::ffff:a.b.c.d) is
// kept in its IPv4 form, so that both sockets of one connection name its ends alike.
struct End {
  int family = 0;
  uint32_t addr[4] = {};
  uint16_t port = 0;

  bool operator==(const End& other) const {
    return family == other.family && port == other.port &&
           std::memcmp(addr, other.addr, sizeof(addr)) == 0;
  }
};

bool is_mapped(const uint32_t addr[4]) {
  return addr[0] == 0 && addr[1] == 0 && addr[2] == htonl(0xFFFF);
}

End make_end(int family, const void* addr, uint16_t port) {
  End end;
  end.port = port;
  if (family == AF_INET) {
    end.family = AF_INET;
    std::memcpy(end.addr, addr, 4);
    return end;
  }
  uint32_t six[4];
  std::memcpy(six, addr, sizeof(six));
  if (is_mapped(six)) {
    end.family = AF_INET;
    end.addr[0] = six[3];
  } else {
    end.family = AF_INET6;
    std::memcpy(end.addr, six, sizeof(six));
  }
  return end;
}

std::optional<End> end_of(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return std::nullopt;
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    return make_end(AF_INET, &in.sin_addr, in.sin_port);
  }
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    return make_end(AF_INET6, &in6.sin6_addr, in6.sin6_port);
  }
  return std::nullopt;
}

struct Ends {
  End peer;
  End own;
};

std::optional<Ends> ends_of(int fd) {
  auto peer = end_of(fd, true);
  auto own = end_of(fd, false);
  if (!peer || !own || peer->family != own->family) return std::nullopt;
  return Ends{*peer, *own};
}

// A socket in TIME_WAIT is only the memory of a closed one; the kernel reports it as root's.
PeerOwner live_owner(int state, uid_t uid) {
  if (state == TCP_TIME_WAIT) return {PeerOwner::Answer::kNotKnown};
  return {PeerOwner::Answer::kFound, uid};
}

// Asks the kernel for the one socket whose own end is the peer's and whose other end is ours.
// A socket bound to a device is found only when `device` names that device (0: one bound to
// none). kNoTable when netlink gives no answer.
PeerOwner exact_lookup(int nl, const Ends& ends, unsigned device) {
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } request{};
  request.head.nlmsg_len = sizeof(request);
  request.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // No NLM_F_DUMP: the kernel looks the socket up by its addresses instead of listing them all.
  request.head.nlmsg_flags = NLM_F_REQUEST;
  request.head.nlmsg_seq = device + 1;
  request.req.sdiag_family = static_cast<uint8_t>(ends.peer.family);
  request.req.sdiag_protocol = IPPROTO_TCP;
  request.req.idiag_states = ~0u;
  request.req.id.idiag_sport = ends.peer.port;
  request.req.id.idiag_dport = ends.own.port;
  request.req.id.idiag_if = device;
  std::memcpy(request.req.id.idiag_src, ends.peer.addr, sizeof(ends.peer.addr));
  std::memcpy(request.req.id.idiag_dst, ends.own.addr, sizeof(ends.own.addr));
  request.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl, &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) != static_cast<ssize_t>(sizeof(request))) {
    return {PeerOwner::Answer::kNoTable};
  }
  alignas(nlmsghdr) char reply[8192];
  for (;;) {
    // The kernel answers while it takes the request; the wait only guards against one that
    // does not.
    pollfd p{nl, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) return {PeerOwner::Answer::kNoTable};
    ssize_t n = ::recv(nl, reply, sizeof(reply), MSG_DONTWAIT);
    if (n <= 0) return {PeerOwner::Answer::kNoTable};
    size_t left = static_cast<size_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      // An answer to an earlier request that gave up waiting.
      if (h->nlmsg_seq != request.head.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        return {err->error == -ENOENT ? PeerOwner::Answer::kNotKnown : PeerOwner::Answer::kNoTable};
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The socket may be of the other family (an IPv6 socket on an IPv4 address), and a
      // lookup that misses the connection may still find a listener on the peer's port.
      bool same =
          make_end(msg->idiag_family, msg->id.idiag_src, msg->id.idiag_sport) == ends.peer &&
          make_end(msg->idiag_family, msg->id.idiag_dst, msg->id.idiag_dport) == ends.own;
      return same ? live_owner(msg->idiag_state, msg->idiag_uid)
                  : PeerOwner{PeerOwner::Answer::kNotKnown};
    }
  }
}

// The devices a socket may be bound to, lowest index (the loopback device) first.
std::vector<unsigned> devices() {
  std::vector<unsigned> found;
  struct if_nameindex* all = ::if_nameindex();
  if (!all) return found;
  for (struct if_nameindex* i = all; i->if_index != 0; ++i) found.push_back(i->if_index);
  ::if_freenameindex(all);
  return found;
}

PeerOwner netlink_lookup(const Ends& ends) {
  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return {PeerOwner::Answer::kNoTable};
  PeerOwner owner = exact_lookup(nl, ends, 0);
  // A socket bound to a device (any user may bind one to the loopback device) is found only by
  // naming its device: every device of this PC is tried before the peer counts as gone.
  if (owner.answer == PeerOwner::Answer::kNotKnown) {
    for (unsigned device : devices()) {
      PeerOwner bound = exact_lookup(nl, ends, device);
      if (bound.answer != PeerOwner::Answer::kNotKnown) {
        owner = bound;
        break;
      }
    }
  }
  ::close(nl);
  return owner;
}

// An end as the table of `family` (/proc/net/tcp or tcp6) writes it: each 32-bit word of the
// address as the kernel holds it, in hex, then the port in host order. An IPv4 end shows in the
// IPv6 table in its mapped form; an IPv6 end has no form in the IPv4 table.
std::optional<std::string> table_text(const End& end, int family) {
  if (end.family == AF_INET6 && family == AF_INET) return std::nullopt;
  uint32_t words[4] = {end.addr[0]};
  size_t count = 1;
  if (family == AF_INET6) {
    count = 4;
    if (end.family == AF_INET) {
      words[0] = 0;
      words[1] = 0;
      words[2] = htonl(0xFFFF);
      words[3] = end.addr[0];
    } else {
      std::memcpy(words, end.addr, sizeof(words));
    }
  }
  char text[64];
  int at = 0;
  for (size_t i = 0; i < count; ++i) {
    at += std::snprintf(text + at, sizeof(text) - at, "%08X", words[i]);
  }
  std::snprintf(text + at, sizeof(text) - at, ":%04X", ntohs(end.port));
  return std::string(text);
}

}  // namespace

PeerOwner connection_owner_by_netlink(int fd) {
  auto ends = ends_of(fd);
  if (!ends) return {PeerOwner::Answer::kNotKnown};
  return netlink_lookup(*ends);
}

PeerOwner connection_owner_from_tables(int fd, const std::string& proc_net) {
  auto ends = ends_of(fd);
  if (!ends) return {PeerOwner::Answer::kNotKnown};
  bool read_one = false;
  // The socket at the other end may be of either family, whatever ours is.
  for (int family : {AF_INET, AF_INET6}) {
    auto peer = table_text(ends->peer, family);
    auto own = table_text(ends->own, family);
    if (!peer || !own) continue;
    std::ifstream table(proc_net + (family == AF_INET ? "/tcp" : "/tcp6"));
    if (!table) continue;
    read_one = true;
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits;
      uid_t uid = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) {
        continue;
      }
      if (local == *peer && remote == *own) {
        return live_owner(static_cast<int>(std::strtol(state.c_str(), nullptr, 16)), uid);
      }
    }
  }
  return {read_one ? PeerOwner::Answer::kNotKnown : PeerOwner::Answer::kNoTable};
}

PeerOwner connection_owner(int fd) {
  // Without its diagnostics module the kernel answers every lookup "no such socket", as it does
  // for a peer that has gone: netlink's "not known" counts only once it has found a socket.
  static std::atomic<bool> netlink_answers{false};
  PeerOwner owner = connection_owner_by_netlink(fd);
  if (owner.answer == PeerOwner::Answer::kFound) {
    netlink_answers = true;
    return owner;
  }
  if (owner.answer == PeerOwner::Answer::kNotKnown && netlink_answers) return owner;
  return connection_owner_from_tables(fd);
}

}  // namespace hv::platform
