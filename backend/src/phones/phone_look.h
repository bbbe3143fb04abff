// The quick look at a plugged phone: what its photo folders hold and what its folder in the
// backup already holds, kept so that every later phone list shows it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "phones/phone_details.h"
#include "util/result.h"

namespace hv {

// How long the count of the phone's folder in the backup may take, on the monotonic clock.
inline constexpr int64_t kLookWalkMs = 3000;

struct FolderCount {
  uint64_t files = 0;
  uint64_t bytes = 0;
  bool operator==(const FolderCount&) const = default;
};

// Counts the files under a folder until the monotonic clock passes `deadline_ms`, looked at
// before each folder is read. Links and junctions count as files and are never entered;
// what cannot be read is left out.
FolderCount count_folder(const std::string& folder, int64_t deadline_ms);

// Looks at the phone with this key, stores the look and answers with the phone's details.
// Fails only with "That phone is not plugged in now." (nothing stored then). Blocks for the
// phone's listing and about 3 s at most of counting the backup.
Result<PhoneInfo> phone_look(std::string_view key);

}  // namespace hv
