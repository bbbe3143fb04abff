// What the calling thread takes from operator new, so a test can tell what one call costs apart
// from the fake phone's threads. Counts every allocation of the test binary.
#pragma once

#include <cstdint>

namespace hv::device_link::testing {

// The most this thread held, in bytes above what it held when the count began.
class ThreadAllocations {
 public:
  ThreadAllocations();
  int64_t peak() const;

 private:
  int64_t start_;
};

}  // namespace hv::device_link::testing
