#include "caches/caches.h"

namespace hv {

CacheSlot& search_index_slot() {
  static CacheSlot slot;
  return slot;
}

CacheSlot& report_slot() {
  static CacheSlot slot;
  return slot;
}

CacheSlot& used_size_slot() {
  static CacheSlot slot;
  return slot;
}

void clear_search_index() { search_index_slot().clear(); }
void clear_report_cache() { report_slot().clear(); }
void forget_used_size() { used_size_slot().clear(); }

}  // namespace hv
