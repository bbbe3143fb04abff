// Measuring a folder as a backup of it would hold it, and the folder picker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json_record.h"

namespace hv {

struct FolderSize {
  uint64_t bytes = 0;
  uint64_t files = 0;
  bool operator==(const FolderSize&) const = default;
};

template <>
struct JsonFields<FolderSize> {
  static constexpr std::string_view kName = "struct FolderSize";
  static constexpr auto kFields =
      std::make_tuple(field("bytes", &FolderSize::bytes), field("files", &FolderSize::files));
};

// The files under `path`, sub-folders included, and their bytes. Links, junctions and cloud
// placeholders (reparse points) are neither counted nor entered, the shared skip rules apply
// to everything below `path`, and what cannot be listed is passed over, so a missing folder
// gives zeros. Never fails; blocks for as long as the walk takes.
FolderSize folder_size(std::string_view path);

// Shows the folder-picker dialog, with `title` when given and opening at `start` when given and
// it exists, and blocks until the user closes it: the chosen folder, or nothing on a cancel.
std::optional<std::string> pick_folder(const std::optional<std::string>& title,
                                       const std::optional<std::string>& start);

}  // namespace hv
