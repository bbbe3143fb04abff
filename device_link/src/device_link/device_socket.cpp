/*
 * Opens non-blocking TCP or Unix stream sockets and moves bytes over them within a deadline. An
 * address is parsed or built into a UsbmuxdAddr, connect_socket turns it into a StreamSocket, and
 * read_exact and write_all loop over its partial reads and writes. A transfer tries the system
 * call first and polls only when the kernel says it would block. A wait that runs out of time
 * closes the descriptor, and later transfers on that socket report not connected.
 */
#include "device_link/device_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace hv::device_link {
namespace {

Failure io_error(int err) {
  return fail(DeviceLinkError::socket_io(std::error_code(err, std::system_category())));
}

Failure io_error(std::errc e) { return fail(DeviceLinkError::socket_io(std::make_error_code(e))); }

int remaining_ms(Deadline deadline) {
  // Rounding up keeps the last part of a millisecond: 0.4 ms left polls for 1 ms instead of giving
  // up early. A passed deadline gives 0, so poll checks once without waiting; a negative value
  // would make it wait without limit.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

std::string sockaddr_text(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "?";
}

std::string describe_fd(int fd, const UsbmuxdAddr& addr) {
  if (addr.sockaddr_ptr()->sa_family == AF_UNIX) {
    return "UnixStream { fd: " + std::to_string(fd) + ", peer: " + addr.debug_text() + " }";
  }
  // The local address is asked from the kernel, which has chosen the port only once the connect is
  // done; connect_socket therefore calls this last.
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  return "TcpStream { addr: " + sockaddr_text(reinterpret_cast<sockaddr*>(&local)) +
         ", peer: " + sockaddr_text(addr.sockaddr_ptr()) + ", fd: " + std::to_string(fd) + " }";
}

}  // namespace

UsbmuxdAddr UsbmuxdAddr::loopback_default() { return *tcp("127.0.0.1", 27015); }

std::optional<UsbmuxdAddr> UsbmuxdAddr::tcp(std::string_view ip, uint16_t port) {
  UsbmuxdAddr a;
  std::string host(ip);
  auto* in = reinterpret_cast<sockaddr_in*>(&a.storage_);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage_);
  // inet_pton takes numeric addresses only, so a host name gives nullopt and no name lookup can
  // block here.
  if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    a.len_ = sizeof(sockaddr_in);
    return a;
  }
  if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    a.len_ = sizeof(sockaddr_in6);
    return a;
  }
  return std::nullopt;
}

UsbmuxdAddr UsbmuxdAddr::unix_socket(std::string path) {
  UsbmuxdAddr a;
  auto* un = reinterpret_cast<sockaddr_un*>(&a.storage_);
  un->sun_family = AF_UNIX;
  // A path too long for the address cannot be reached; it is cut and the connect then fails.
  std::strncpy(un->sun_path, path.c_str(), sizeof(un->sun_path) - 1);
  a.len_ = sizeof(sockaddr_un);
  // debug_text prints this copy, not the bytes in the socket address.
  a.path_ = std::move(path);
  return a;
}

std::optional<UsbmuxdAddr> UsbmuxdAddr::parse(std::string_view text) {
  if (text.starts_with("unix:")) {
    text.remove_prefix(5);
    // A path as long as sun_path is refused too, since one byte is needed for the terminating
    // zero.
    if (text.empty() || text.size() >= sizeof(sockaddr_un::sun_path)) return std::nullopt;
    return unix_socket(std::string(text));
  }
  // The last colon splits off the port: "[::1]:27015" gives "[::1]" and "27015". An IPv6 address
  // without brackets is refused below, because its own last group could be taken for the port.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  uint32_t port = 0;
  // Five digits at most keep the sum at 99999 or less, so it cannot overflow before the range
  // check.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return tcp(host, static_cast<uint16_t>(port));
}

std::string UsbmuxdAddr::debug_text() const {
  if (sockaddr_ptr()->sa_family == AF_UNIX) return "UnixSocket(" + path_ + ")";
  return "TcpSocket(" + sockaddr_text(sockaddr_ptr()) + ")";
}

StreamSocket::~StreamSocket() { close_fd(); }

void StreamSocket::close_fd() {
  if (fd_ >= 0) ::close(fd_);
  // The mark makes a second close do nothing. Without it the destructor, running after a timeout,
  // could close a descriptor number that has since been given to something else.
  fd_ = -1;
}

Result<void> StreamSocket::wait(short events, Deadline deadline) {
  while (true) {
    if (fd_ < 0) return io_error(std::errc::not_connected);
    pollfd p{fd_, events, 0};
    // The time left is worked out anew on each turn, so signals that interrupt the poll do not
    // stretch the deadline.
    int n = ::poll(&p, 1, remaining_ms(deadline));
    // An error or hang-up on the descriptor also counts as ready; the caller's repeated recv or
    // sendmsg then reports it.
    if (n > 0) return {};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_error(errno);
    // Out of time: the stream may hold half a message, so it cannot be used again.
    close_fd();
    return io_error(std::errc::timed_out);
  }
}

Result<size_t> StreamSocket::read(std::span<uint8_t> buffer, Deadline deadline) {
  while (true) {
    if (fd_ < 0) return io_error(std::errc::not_connected);
    // Data already waiting is returned even when the deadline has passed, as the clock is looked
    // at only in wait.
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return io_error(errno);
    if (auto w = wait(POLLIN, deadline); !w) return fail(std::move(w).error());
  }
}

Result<size_t> StreamSocket::write(std::span<const uint8_t> bytes, Deadline deadline) {
  std::span<const uint8_t> one[] = {bytes};
  return write_vectored(one, deadline);
}

Result<size_t> StreamSocket::write_vectored(std::span<const std::span<const uint8_t>> buffers,
                                            Deadline deadline) {
  std::vector<iovec> iov;
  // iovec has no const form; sendmsg only reads from these buffers.
  for (auto b : buffers) iov.push_back({const_cast<uint8_t*>(b.data()), b.size()});
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = iov.size();
  while (true) {
    if (fd_ < 0) return io_error(std::errc::not_connected);
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE, which
    // by default ends the process. Fewer bytes than offered may be taken, possibly stopping inside
    // one buffer, so the caller must go on from the returned count.
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return io_error(errno);
    if (auto w = wait(POLLOUT, deadline); !w) return fail(std::move(w).error());
  }
}

Result<void> StreamSocket::shutdown() {
  if (fd_ < 0) return io_error(std::errc::not_connected);
  if (::shutdown(fd_, SHUT_WR) != 0) return io_error(errno);
  return {};
}

Result<std::unique_ptr<DeviceSocket>> connect_socket(const UsbmuxdAddr& addr, Deadline deadline) {
  int fd = ::socket(addr.sockaddr_ptr()->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return io_error(errno);
  // Every early return closes the descriptor.
  struct Guard {
    int fd;
    ~Guard() {
      if (fd >= 0) ::close(fd);
    }
  } guard{fd};
  if (::connect(fd, addr.sockaddr_ptr(), addr.sockaddr_len()) != 0) {
    if (errno != EINPROGRESS) return io_error(errno);
    // The connect goes on in the background, and the descriptor becomes writable when the attempt
    // has ended, whether it succeeded or failed.
    pollfd p{fd, POLLOUT, 0};
    int n = 0;
    do {
      n = ::poll(&p, 1, remaining_ms(deadline));
    } while (n < 0 && errno == EINTR);
    if (n == 0) return io_error(std::errc::timed_out);
    if (n < 0) return io_error(errno);
    int err = 0;
    socklen_t len = sizeof err;
    // Being writable does not tell the outcome, SO_ERROR does: a refused port passes the poll and
    // shows ECONNREFUSED here.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return io_error(errno);
    if (err != 0) return io_error(err);
  }
  // The StreamSocket takes over the descriptor, so the guard must let go of it or it would be
  // closed under the new owner.
  guard.fd = -1;
  return std::unique_ptr<DeviceSocket>(std::make_unique<StreamSocket>(fd, describe_fd(fd, addr)));
}

// One deadline covers the whole buffer, not each piece. After a failure the buffer may be partly
// filled and the stream may stand inside a message. An empty buffer succeeds without touching the
// socket.
Result<void> read_exact(DeviceSocket& socket, std::span<uint8_t> buffer, Deadline deadline) {
  size_t done = 0;
  while (done < buffer.size()) {
    auto n = socket.read(buffer.subspan(done), deadline);
    if (!n) return fail(std::move(n).error());
    // Zero means the peer closed the stream; going on would loop without progress.
    if (*n == 0) return io_error(std::errc::connection_aborted);
    done += *n;
  }
  return {};
}

Result<void> write_all(DeviceSocket& socket, std::span<const uint8_t> bytes, Deadline deadline) {
  size_t done = 0;
  while (done < bytes.size()) {
    // The loop ends because write promises to take at least one byte or fail. Nothing is flushed
    // here, so for a socket that buffers the caller has to call flush.
    auto n = socket.write(bytes.subspan(done), deadline);
    if (!n) return fail(std::move(n).error());
    done += *n;
  }
  return {};
}

DeviceConnection new_device_connection(std::unique_ptr<DeviceSocket> socket,
                                       std::string_view label) {
  return {std::move(socket), std::string(label)};
}

}  // namespace hv::device_link
