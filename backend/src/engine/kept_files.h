// What the current copy of a file keeps of its permission bits, where the drives of both keep
// them: its file's bits now. A file whose bits alone changed keeps its copy, which takes the new
// bits where it stands; nothing is copied and no older copy is made. So that the copy is never
// open to more users than its file, even for a moment, the bits it loses go before the run opens
// any folder of the backup wider, and the bits it gains come after.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hv {

// The bits the copy of a file with `source_bits` takes: the source's, with its owner's read and
// write added, so the program can replace and remove what the backup holds and the user can
// change what was restored.
uint32_t kept_file_bits(uint32_t source_bits);

// A copy that stays, whose bits are not those its file gives it.
struct KeptFile {
  std::string path;        // the copy
  uint32_t bits = 0;       // kept_file_bits of its file's bits
  uint32_t copy_bits = 0;  // the copy's bits as the scan saw them
};

// Takes from each copy the bits it has that it is not to keep. Call it before any folder of the
// backup takes its bits. A copy the system does not let the program change keeps its bits;
// other failures are passed over too, and the next run tries again.
void take_away_file_bits(const std::vector<KeptFile>& files);

// Gives each copy the bits it is to keep that it lacks. Call it once the folders took theirs.
void add_file_bits(const std::vector<KeptFile>& files);

}  // namespace hv
