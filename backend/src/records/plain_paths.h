// Paths and names that the program stores or is handed name what they spell: none has a part
// that is empty, "." or ".." (or a name the host reads as one), which would lead a backup, a
// restore or a phone copy to the folder above the one it names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "records/records.h"
#include "util/result.h"

namespace hv {

// The refusal of such a path: one sentence for the user that ends with the path.
std::string dot_part_text(std::string_view path);

// Nothing when `path` has no such part, else dot_part_text.
Result<void> check_plain_path(std::string_view path);

// The first path of `settings` with such a part (an extra or picked folder, the backup place's
// root joined with its folder name, a phone's folder name); nothing when all are plain.
std::optional<std::string> first_dot_path(const Settings& settings);

// Drops what first_dot_path finds, keeping the rest: such extra and picked folders go, a
// backup place goes whole (the user picks it again), a phone's folder name is emptied (the
// phone's name gives it one). True when anything was dropped.
bool drop_dot_paths(Settings& settings);

}  // namespace hv
