/*
 * Narrows and then widens the permission bits of copies, working from the bits the scan saw.
 */
#include "engine/kept_files.h"

#include "platform/files.h"

namespace hv {

uint32_t kept_file_bits(uint32_t source_bits) {
  return (source_bits & platform::kPermissionBits) | platform::kOwnerReadWrite;
}

void take_away_file_bits(const std::vector<KeptFile>& files) {
  auto& m = platform::files();
  for (const KeptFile& f : files) {
    // A copy at 0644 that is to keep 0660 becomes 0640 here and 0660 in add_file_bits.
    uint32_t fewer = f.copy_bits & f.bits;
    if (fewer != f.copy_bits) (void)m.set_permissions(f.path, fewer);
  }
}

void add_file_bits(const std::vector<KeptFile>& files) {
  auto& m = platform::files();
  for (const KeptFile& f : files) {
    if ((f.copy_bits & f.bits) != f.bits) (void)m.set_permissions(f.path, f.bits);
  }
}

}  // namespace hv
