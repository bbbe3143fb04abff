#include "platform/connection_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hv::platform {
namespace {

using Answer = PeerOwner::Answer;

// A TCP connection on the loopback address of `family`: the accepted end and the client's.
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

// Nothing when this PC has no such loopback address (IPv6 turned off, say).
std::optional<LoopbackPair> loopback_pair(int family) {
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(ss);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(in);
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    len = sizeof(in6);
  }
  int listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto* addr = reinterpret_cast<sockaddr*>(&ss);
  if (listener < 0 || ::bind(listener, addr, len) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, addr, &len) != 0) {
    if (listener >= 0) ::close(listener);
    return std::nullopt;
  }
  LoopbackPair pair;
  pair.client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

TEST(ConnectionOwner, EachWayFindsThisUserAtTheOtherEndOfALoopbackConnection) {
  for (int family : {AF_INET, AF_INET6}) {
    auto pair = loopback_pair(family);
    if (!pair) {
      ASSERT_EQ(family, AF_INET6) << "no IPv4 loopback connection could be made";
      continue;  // this PC has no IPv6 loopback
    }
    for (const Way& way : ways()) {
      PeerOwner owner = way.lookup(pair->accepted);
      EXPECT_EQ(owner.answer, Answer::kFound) << way.name << " family " << family;
      EXPECT_EQ(owner.uid, ::geteuid()) << way.name << " family " << family;
      // Asked from the client's side, the other end is the accepted socket: also this user's.
      EXPECT_EQ(way.lookup(pair->client).uid, ::geteuid()) << way.name;
    }
  }
}

TEST(ConnectionOwner, AnOtherEndThatHasGoneIsNotKnown) {
  auto pair = loopback_pair(AF_INET);
  ASSERT_TRUE(pair);
  pair->reset_client();
  for (const Way& way : ways()) {
    EXPECT_EQ(way.lookup(pair->accepted).answer, Answer::kNotKnown) << way.name;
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
  auto pair = loopback_pair(AF_INET);
  ASSERT_TRUE(pair);
  EXPECT_EQ(connection_owner_from_tables(pair->accepted, "/nonexistent/net").answer,
            Answer::kNoTable);
}

}  // namespace
}  // namespace hv::platform
