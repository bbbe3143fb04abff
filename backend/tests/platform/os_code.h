// The error code a platform call failed with, for tests that compare calls by their outcome.
#pragma once

#include <cstdint>

#include "platform/os_result.h"

namespace hv::platform {

// 0 when the call succeeded.
template <class T>
uint32_t code_of(const OsResult<T>& r) {
  return r ? 0 : r.error().code;
}

}  // namespace hv::platform
