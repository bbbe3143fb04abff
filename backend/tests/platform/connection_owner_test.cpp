#include "platform/connection_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hv::platform {
namespace {

using Answer = PeerOwner::Answer;

// A TCP connection on a loopback address: the accepted end and the client's.
struct LoopbackPair {
  int accepted = -1;
  int client = -1;
  LoopbackPair() = default;
  LoopbackPair(LoopbackPair&& other) noexcept
      : accepted(std::exchange(other.accepted, -1)), client(std::exchange(other.client, -1)) {}
  ~LoopbackPair() {
    if (accepted >= 0) ::close(accepted);
    if (client >= 0) ::close(client);
  }
  // Closes the client's end with a reset, so that no socket of it stays behind.
  void reset_client() {
    linger now{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
    ::close(client);
    client = -1;
  }
};

// How the two sockets of a loopback connection are made.
struct Kind {
  const char* name;
  int listener_family;
  int client_family;
  bool client_on_lo = false;  // the client's socket bound to the loopback device
};

const Kind kKinds[] = {
    {"IPv4", AF_INET, AF_INET},
    {"IPv6", AF_INET6, AF_INET6},
    {"an IPv6 client on an IPv4 address", AF_INET, AF_INET6},
    {"an IPv4 client of an IPv6 listener", AF_INET6, AF_INET},
    {"IPv4 bound to the loopback device", AF_INET, AF_INET, true},
};

// 127.0.0.1 or ::1 for a socket of `family`; 127.0.0.1 as ::ffff:127.0.0.1 when `v4` is set.
socklen_t loopback(int family, bool v4, uint16_t port, sockaddr_storage& ss) {
  ss = {};
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(ss);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = port;
    return sizeof(in);
  }
  auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = port;
  if (v4) {
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &in6.sin6_addr);
  } else {
    in6.sin6_addr = in6addr_loopback;
  }
  return sizeof(in6);
}

// The client's socket is made as `owner` (by its file-system user id, which the kernel records
// as the socket's owner), or as this user when `owner` is the effective one. Nothing when this
// PC cannot make such a connection (IPv6 turned off, say).
std::optional<LoopbackPair> loopback_pair(const Kind& kind, uid_t owner = ::geteuid()) {
  const bool v4 = kind.listener_family == AF_INET || kind.client_family == AF_INET;
  sockaddr_storage ss;
  socklen_t len = loopback(kind.listener_family, v4, 0, ss);
  int listener = ::socket(kind.listener_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto* addr = reinterpret_cast<sockaddr*>(&ss);
  if (listener < 0 || ::bind(listener, addr, len) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, addr, &len) != 0) {
    if (listener >= 0) ::close(listener);
    return std::nullopt;
  }
  const uint16_t port = kind.listener_family == AF_INET
                            ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                            : reinterpret_cast<sockaddr_in6&>(ss).sin6_port;
  len = loopback(kind.client_family, v4, port, ss);
  LoopbackPair pair;
  const uid_t own = ::setfsuid(owner);
  pair.client = ::socket(kind.client_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::setfsuid(own);
  if (kind.client_on_lo) {
    EXPECT_EQ(::setsockopt(pair.client, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3), 0)
        << std::strerror(errno);
  }
  if (::connect(pair.client, addr, len) == 0) pair.accepted = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  if (pair.accepted < 0) return std::nullopt;
  return pair;
}

struct Way {
  const char* name;
  std::function<PeerOwner(int)> lookup;
};

std::vector<Way> ways() {
  return {
      {"netlink", connection_owner_by_netlink},
      {"/proc tables", [](int fd) { return connection_owner_from_tables(fd); }},
      {"either", connection_owner},
  };
}

TEST(ConnectionOwner, EachWayFindsWhoHoldsTheOtherEndHoweverItsSocketWasMade) {
  // As root, the client's socket is another user's, so that a lookup that gave this process's
  // own user would show.
  const uid_t other = ::geteuid() == 0 ? 4242 : ::geteuid();
  for (const Kind& kind : kKinds) {
    auto pair = loopback_pair(kind, other);
    if (!pair) {
      ASSERT_TRUE(kind.listener_family == AF_INET6 || kind.client_family == AF_INET6)
          << kind.name << ": no connection";
      continue;  // this PC has no IPv6 loopback
    }
    for (const Way& way : ways()) {
      PeerOwner owner = way.lookup(pair->accepted);
      EXPECT_EQ(owner.answer, Answer::kFound) << way.name << ", " << kind.name;
      EXPECT_EQ(owner.uid, other) << way.name << ", " << kind.name;
      // Asked from the client's side, the other end is the accepted socket: this user's.
      owner = way.lookup(pair->client);
      EXPECT_EQ(owner.answer, Answer::kFound) << way.name << ", " << kind.name;
      EXPECT_EQ(owner.uid, ::geteuid()) << way.name << ", " << kind.name;
    }
  }
}

TEST(ConnectionOwner, AnOtherEndThatHasGoneIsNotKnown) {
  for (const Kind& kind : kKinds) {
    auto pair = loopback_pair(kind);
    if (!pair) continue;
    pair->reset_client();
    for (const Way& way : ways()) {
      EXPECT_EQ(way.lookup(pair->accepted).answer, Answer::kNotKnown)
          << way.name << ", " << kind.name;
    }
  }
  // Nor is anything at the end of a socket that is no TCP connection.
  int unix_pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, unix_pair), 0);
  for (const Way& way : ways()) {
    EXPECT_EQ(way.lookup(unix_pair[0]).answer, Answer::kNotKnown) << way.name;
  }
  ::close(unix_pair[0]);
  ::close(unix_pair[1]);
}

TEST(ConnectionOwner, WithoutItsTableTheOwnerCannotBeTold) {
  auto pair = loopback_pair(kKinds[0]);
  ASSERT_TRUE(pair);
  EXPECT_EQ(connection_owner_from_tables(pair->accepted, "/nonexistent/net").answer,
            Answer::kNoTable);
}

}  // namespace
}  // namespace hv::platform
