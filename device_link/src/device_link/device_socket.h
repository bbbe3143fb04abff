// Byte streams to the device service, with a deadline per step. A descriptor is non-blocking
// and each step polls with the time it has left; a step that runs out of time closes its socket.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "device_link/result.h"

namespace hv::device_link {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline Deadline deadline_in(Clock::duration d) { return Clock::now() + d; }

class DeviceSocket {
 public:
  virtual ~DeviceSocket() = default;
  // Some bytes, at least one unless the peer closed the stream (then zero).
  virtual Result<size_t> read(std::span<uint8_t> buffer, Deadline deadline) = 0;
  // How many bytes were taken, at least one.
  virtual Result<size_t> write(std::span<const uint8_t> bytes, Deadline deadline) = 0;
  virtual Result<void> flush(Deadline deadline) = 0;
  // Shuts down the writing side.
  virtual Result<void> shutdown() = 0;
  virtual Result<size_t> write_vectored(std::span<const std::span<const uint8_t>> buffers,
                                        Deadline deadline) = 0;
  virtual bool supports_vectored() const = 0;
  virtual std::string describe() const = 0;
};

// Owns another socket and forwards every operation to it unchanged.
class WrappedSocket : public DeviceSocket {
 public:
  explicit WrappedSocket(std::unique_ptr<DeviceSocket> inner) : inner_(std::move(inner)) {}
  Result<size_t> read(std::span<uint8_t> b, Deadline d) override { return inner_->read(b, d); }
  Result<size_t> write(std::span<const uint8_t> b, Deadline d) override {
    return inner_->write(b, d);
  }
  Result<void> flush(Deadline d) override { return inner_->flush(d); }
  Result<void> shutdown() override { return inner_->shutdown(); }
  Result<size_t> write_vectored(std::span<const std::span<const uint8_t>> b, Deadline d) override {
    return inner_->write_vectored(b, d);
  }
  bool supports_vectored() const override { return inner_->supports_vectored(); }
  std::string describe() const override { return inner_->describe(); }

 private:
  std::unique_ptr<DeviceSocket> inner_;
};

// Where the device service listens: a TCP address, or the Unix socket of the Linux daemon.
class UsbmuxdAddr {
 public:
  static UsbmuxdAddr loopback_default();  // 127.0.0.1 port 27015
  static std::optional<UsbmuxdAddr> tcp(std::string_view ip, uint16_t port);
  static UsbmuxdAddr unix_socket(std::string path);
  // "127.0.0.1:27015", "[::1]:27015" or "unix:/var/run/usbmuxd"; nothing when malformed.
  static std::optional<UsbmuxdAddr> parse(std::string_view text);

  // "TcpSocket(127.0.0.1:27015)" or "UnixSocket(/var/run/usbmuxd)".
  std::string debug_text() const;
  const sockaddr* sockaddr_ptr() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t sockaddr_len() const { return len_; }

 private:
  sockaddr_storage storage_{};
  socklen_t len_ = 0;
  std::string path_;
};

// A stream socket on a descriptor (TCP or Unix), closed when dropped.
class StreamSocket : public DeviceSocket {
 public:
  StreamSocket(int fd, std::string description) : fd_(fd), description_(std::move(description)) {}
  ~StreamSocket() override;
  StreamSocket(const StreamSocket&) = delete;
  StreamSocket& operator=(const StreamSocket&) = delete;

  Result<size_t> read(std::span<uint8_t> buffer, Deadline deadline) override;
  Result<size_t> write(std::span<const uint8_t> bytes, Deadline deadline) override;
  Result<void> flush(Deadline) override { return {}; }
  Result<void> shutdown() override;
  Result<size_t> write_vectored(std::span<const std::span<const uint8_t>> buffers,
                                Deadline deadline) override;
  bool supports_vectored() const override { return true; }
  std::string describe() const override { return description_; }

 private:
  // Waits until the descriptor is ready for `events`; on running out of time closes it.
  Result<void> wait(short events, Deadline deadline);
  void close_fd();

  int fd_;
  std::string description_;
};

// One connection to the address within the deadline; SocketIo on failure.
Result<std::unique_ptr<DeviceSocket>> connect_socket(const UsbmuxdAddr& addr, Deadline deadline);

// Whole reads and writes; a stream ending early is SocketIo.
Result<void> read_exact(DeviceSocket& socket, std::span<uint8_t> buffer, Deadline deadline);
Result<void> write_all(DeviceSocket& socket, std::span<const uint8_t> bytes, Deadline deadline);

// An open connection to one service on the device.
struct DeviceConnection {
  std::unique_ptr<DeviceSocket> socket;
  std::string label;
};

DeviceConnection new_device_connection(std::unique_ptr<DeviceSocket> socket,
                                       std::string_view label);

}  // namespace hv::device_link
