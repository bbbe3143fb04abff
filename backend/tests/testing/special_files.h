// Entries of a host folder that are not files of bytes, as other programs leave them.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace hv::testing {

// Leaves a socket file at a host path, as a program serving on it does.
inline void make_socket(const std::string& host) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(host.size(), sizeof addr.sun_path) << host;
  std::memcpy(addr.sun_path, host.c_str(), host.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::close(fd);
  ASSERT_EQ(rc, 0) << host;
}

}  // namespace hv::testing
