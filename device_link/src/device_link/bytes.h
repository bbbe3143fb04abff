// Byte buffers. SecureBytes is wiped when its storage is released, for anything that may hold
// key material (pair records and the replies that carry them).
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace hv::device_link {

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) {
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const {
    return true;
  }
};

using Bytes = std::vector<uint8_t>;
using SecureBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

inline std::string_view as_text(const uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

template <class Vec>
std::string_view as_text(const Vec& bytes) {
  return as_text(bytes.data(), bytes.size());
}

}  // namespace hv::device_link
