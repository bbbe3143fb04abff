// A device socket whose peer's side of the stream is fixed bytes: reads take them in order
// (then the stream ends), writes are taken whole and dropped.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "device_link/device_socket.h"

namespace hv::fuzz {

class ReplaySocket : public device_link::DeviceSocket {
 public:
  explicit ReplaySocket(std::span<const uint8_t> replies) : replies_(replies) {}

  bool exhausted() const { return replies_.empty(); }

  device_link::Result<size_t> read(std::span<uint8_t> buffer, device_link::Deadline) override {
    size_t n = std::min(buffer.size(), replies_.size());
    std::copy_n(replies_.begin(), n, buffer.begin());
    replies_ = replies_.subspan(n);
    return n;
  }
  device_link::Result<size_t> write(std::span<const uint8_t> bytes,
                                    device_link::Deadline) override {
    return bytes.size();
  }
  device_link::Result<void> flush(device_link::Deadline) override { return {}; }
  device_link::Result<void> shutdown() override { return {}; }
  device_link::Result<size_t> write_vectored(std::span<const std::span<const uint8_t>> buffers,
                                             device_link::Deadline) override {
    size_t n = 0;
    for (auto b : buffers) n += b.size();
    return n;
  }
  bool supports_vectored() const override { return true; }
  std::string describe() const override { return "ReplaySocket"; }

 private:
  std::span<const uint8_t> replies_;
};

}  // namespace hv::fuzz
