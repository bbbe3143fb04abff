#include "shell/block_return.h"

#include <malloc.h>

namespace hv {
namespace {

// The allocator's own starting threshold: the smallest block worth a mapping of its own.
constexpr int kOwnMappingBytes = 128 * 1024;

}  // namespace

void give_large_blocks_back() {
  // Set by hand, neither is raised by the allocator any more as blocks are freed.
  (void)::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
  (void)::mallopt(M_TRIM_THRESHOLD, kOwnMappingBytes);
}

}  // namespace hv
