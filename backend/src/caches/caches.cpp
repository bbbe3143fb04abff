#include "caches/caches.h"

namespace hv {

// The slots are never destroyed: a build or update on a thread of its own may still end, and
// store what it made, while the process exits.
CacheSlot& search_index_slot() {
  static auto* slot = new CacheSlot;
  return *slot;
}

CacheSlot& report_slot() {
  static auto* slot = new CacheSlot;
  return *slot;
}

CacheSlot& used_size_slot() {
  static auto* slot = new CacheSlot;
  return *slot;
}

void clear_search_index() { search_index_slot().clear(); }
void clear_report_cache() { report_slot().clear(); }
void forget_used_size() { used_size_slot().clear(); }

}  // namespace hv
