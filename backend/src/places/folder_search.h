// Finding folders on this PC by part of their name, for the folder search of the page.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "places/pc_folder.h"
#include "util/json_record.h"

namespace hv {

struct FolderSearch {
  std::vector<PcFolder> folders;
  bool finished = true;  // false when the search stopped at a limit
  bool operator==(const FolderSearch&) const = default;
};

template <>
struct JsonFields<FolderSearch> {
  static constexpr std::string_view kName = "struct FolderSearch";
  static constexpr auto kFields = std::make_tuple(field("folders", &FolderSearch::folders),
                                                  field("finished", &FolderSearch::finished));
};

inline constexpr size_t kFolderSearchMaxHits = 60;
inline constexpr int64_t kFolderSearchMaxMs = 4000;

// The folders whose names hold every word of `query` (any letter case), walking the profile
// folder and then each fixed drive level by level. Leaves out system and program folders by
// name, hidden and system folders, links, names starting with ".", the profile folder under its
// drive and the program's own folder on the backup place. Stops, unfinished, at 60 hits or when
// more than 4 s of the monotonic clock have passed before a folder is listed. The drives are
// those list_drives gives within the page's wait, and on a machine with a time limit for its
// volumes each listing is waited for the page's wait at most: one that does not come is passed
// over, unfinished, with the rest of its drive when that is a drive of its own (BoundedLister).
// A query shorter than two characters searches nothing and is finished. Reads only; never fails.
FolderSearch find_folders(std::string_view query);

}  // namespace hv
