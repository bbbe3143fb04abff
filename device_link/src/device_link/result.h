// Result<T>: a value or a DeviceLinkError, shaped like std::expected.
#pragma once

#include <utility>
#include <variant>

#include "device_link/error.h"

namespace hv::device_link {

// A type of its own, so that a function returning any Result can return fail(...) and the
// constructor chosen is the failing one.
struct Failure {
  DeviceLinkError error;
};

inline Failure fail(DeviceLinkError error) { return {std::move(error)}; }

// Holds the value at index 0 or the error at index 1. Asking for the one it does not hold throws
// std::bad_variant_access, so test it first. To move the contents out, call value() or error() on
// std::move(result).
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  Result(Failure f) : v_(std::in_place_index<1>, std::move(f.error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const DeviceLinkError& error() const& { return std::get<1>(v_); }
  DeviceLinkError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, DeviceLinkError> v_;
};

// Success is the default state, so "return {};" reports it. Here error() does not throw on
// success; it gives a default error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure f) : error_(std::move(f.error)), failed_(true) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  const DeviceLinkError& error() const& { return error_; }
  DeviceLinkError&& error() && { return std::move(error_); }

 private:
  DeviceLinkError error_{};
  bool failed_ = false;
};

}  // namespace hv::device_link
