/*
 * Replaces global operator new and delete to track, per thread, the bytes held and their highest
 * point; ThreadAllocations reports how far that peak rose above the level at its construction.
 */
#include "thread_allocations.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace {

// Signed: a block made on another thread may be freed on this one.
thread_local int64_t t_live = 0;
thread_local int64_t t_peak = 0;

}  // namespace

void* operator new(std::size_t n) {
  // malloc(0) may return null, which would look like a failure here.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  t_live += static_cast<int64_t>(malloc_usable_size(p));
  t_peak = std::max(t_peak, t_live);
  return p;
}

void operator delete(void* p) noexcept {
  if (!p) return;
  t_live -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace hv::device_link::testing {

// Resets the thread's single peak, so counters on one thread must not overlap.
ThreadAllocations::ThreadAllocations() : start_(t_live) { t_peak = t_live; }

int64_t ThreadAllocations::peak() const { return t_peak - start_; }

}  // namespace hv::device_link::testing
