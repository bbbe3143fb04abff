// Host path text below a volume's root ("/" between host names, empty for the root itself),
// and paths that reach an entry through an open descriptor. Small enough to stay inline in
// the per-file calls that use them.
#pragma once

#include <limits.h>
#include <unistd.h>

#include <string>

namespace hv::platform {

inline std::string host_base(const std::string& host) {
  auto slash = host.find_last_of('/');
  return slash == std::string::npos ? host : host.substr(slash + 1);
}

inline std::string join_host(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

// The host path of entry `name` of the folder at host path `dir`.
inline std::string child_host(const std::string& dir, const std::string& name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

inline std::string host_parent_of(const std::string& rel) {
  auto slash = rel.find_last_of('/');
  return slash == std::string::npos ? std::string{} : rel.substr(0, slash);
}

// A path that reaches an entry through an open folder rather than by its mount-point path.
inline std::string fd_path(int fd, const std::string& name = {}) {
  std::string p = "/proc/self/fd/" + std::to_string(fd);
  return name.empty() ? p : p + "/" + name;
}

// The host path an open file or folder has now.
inline std::string real_path(int fd) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(fd_path(fd).c_str(), buf, sizeof(buf));
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string{};
}

}  // namespace hv::platform
