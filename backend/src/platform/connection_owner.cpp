#include "platform/connection_owner.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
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

namespace hv::platform {
namespace {

// One end of a connection: family, address bytes as the kernel keeps them (network order) and
// port in network order.
struct End {
  int family = 0;
  uint32_t addr[4] = {};
  uint16_t port = 0;
};

std::optional<End> end_of(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return std::nullopt;
  End end;
  end.family = ss.ss_family;
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    std::memcpy(end.addr, &in.sin_addr, sizeof(in.sin_addr));
    end.port = in.sin_port;
  } else if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    std::memcpy(end.addr, &in6.sin6_addr, sizeof(in6.sin6_addr));
    end.port = in6.sin6_port;
  } else {
    return std::nullopt;
  }
  return end;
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

size_t addr_bytes(int family) { return family == AF_INET ? 4 : 16; }

// A socket in TIME_WAIT is only the memory of a closed one; the kernel reports it as root's.
PeerOwner live_owner(int state, uid_t uid) {
  if (state == TCP_TIME_WAIT) return {PeerOwner::Answer::kNotKnown};
  return {PeerOwner::Answer::kFound, uid};
}

PeerOwner netlink_lookup(const Ends& ends) {
  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return {PeerOwner::Answer::kNoTable};
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } request{};
  request.head.nlmsg_len = sizeof(request);
  request.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // No NLM_F_DUMP: the kernel looks up the one socket whose own end is the peer's.
  request.head.nlmsg_flags = NLM_F_REQUEST;
  request.head.nlmsg_seq = 1;
  request.req.sdiag_family = static_cast<uint8_t>(ends.peer.family);
  request.req.sdiag_protocol = IPPROTO_TCP;
  request.req.idiag_states = ~0u;
  request.req.id.idiag_sport = ends.peer.port;
  request.req.id.idiag_dport = ends.own.port;
  std::memcpy(request.req.id.idiag_src, ends.peer.addr, sizeof(ends.peer.addr));
  std::memcpy(request.req.id.idiag_dst, ends.own.addr, sizeof(ends.own.addr));
  request.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  PeerOwner owner{PeerOwner::Answer::kNoTable};
  alignas(nlmsghdr) char reply[8192];
  ssize_t n = -1;
  if (::sendto(nl, &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) == static_cast<ssize_t>(sizeof(request))) {
    // The kernel answers while it takes the request; the wait only guards against one that
    // does not.
    pollfd p{nl, POLLIN, 0};
    if (::poll(&p, 1, 1000) == 1) n = ::recv(nl, reply, sizeof(reply), MSG_DONTWAIT);
  }
  ::close(nl);
  if (n <= 0) return owner;

  size_t left = static_cast<size_t>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      if (err->error == -ENOENT) owner = {PeerOwner::Answer::kNotKnown};
      break;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // A lookup that misses the connection may still find a listener on the peer's port.
    const size_t bytes = addr_bytes(ends.peer.family);
    bool same = msg->id.idiag_sport == ends.peer.port && msg->id.idiag_dport == ends.own.port &&
                std::memcmp(msg->id.idiag_src, ends.peer.addr, bytes) == 0 &&
                std::memcmp(msg->id.idiag_dst, ends.own.addr, bytes) == 0;
    owner = same ? live_owner(msg->idiag_state, msg->idiag_uid)
                 : PeerOwner{PeerOwner::Answer::kNotKnown};
    break;
  }
  return owner;
}

// An end as /proc/net/tcp{,6} writes it: each 32-bit word of the address as the kernel holds
// it in hex, then the port in host order.
std::string table_text(const End& end) {
  char text[64];
  int at = 0;
  for (size_t i = 0; i < addr_bytes(end.family) / 4; ++i) {
    at += std::snprintf(text + at, sizeof(text) - at, "%08X", end.addr[i]);
  }
  std::snprintf(text + at, sizeof(text) - at, ":%04X", ntohs(end.port));
  return text;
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
  std::ifstream table(proc_net + (ends->peer.family == AF_INET ? "/tcp" : "/tcp6"));
  if (!table) return {PeerOwner::Answer::kNoTable};
  const std::string peer = table_text(ends->peer);
  const std::string own = table_text(ends->own);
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
    if (local == peer && remote == own) {
      return live_owner(static_cast<int>(std::strtol(state.c_str(), nullptr, 16)), uid);
    }
  }
  return {PeerOwner::Answer::kNotKnown};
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
