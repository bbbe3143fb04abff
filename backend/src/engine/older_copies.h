// Sets of older copies: "Older copies\<set name>\<relative path>" inside the backup folder.
// A set is named after the local time of the backup that made it ("2024-03-05 02.07 PM").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace hv {

inline constexpr std::string_view kOlderCopies = "Older copies";

struct OlderCopySet {
  int64_t time = 0;  // the instant the name stands for, Unix seconds
  std::string path;  // the set's folder
};

// The set name for a Unix time, in local time.
std::string snapshot_name(int64_t unix_seconds);

// The set a listing entry of "Older copies" stands for, when its name is a set name read in
// local time (a repeated hour takes the earlier instant; a skipped hour is no set).
std::optional<OlderCopySet> parse_snapshot_name(std::string_view older_copies_dir,
                                                const platform::FileInfo& entry);

// The sets of a backup folder, oldest first; empty when there are none or they can't be read.
std::vector<OlderCopySet> list_older_copies(std::string_view backup_folder);

// The bytes of the files in a set, so a caller can tell what removing it would free. Links
// are neither counted nor followed; what cannot be read is passed over. Never fails.
uint64_t older_copy_set_bytes(const OlderCopySet& set);

// Moves the current copy at `rel` into the set, numbering the name ("report (2).docx") when
// the set already holds one; gives the copy's relative path inside the set. On failure the copy
// stays where it was.
platform::OsResult<std::string> move_to_older_copies(std::string_view backup_folder,
                                                     std::string_view rel,
                                                     std::string_view set_name);

}  // namespace hv
