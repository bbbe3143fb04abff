// The user_folders command: the folders directly inside the user folder that a person would
// pick to back up, with the six known folders where they really are.
#pragma once

#include <vector>

#include "places/pc_folder.h"

namespace hv {

// The user folder's own folders, leaving out files, names starting with ".", AppData (ASCII
// case ignored) and hidden, system and link entries; each known folder replaces the entries of
// its name (ASCII case ignored) and is added where its path is an existing folder. Sorted by
// lower-cased name, stable. Never fails: a user folder that cannot be listed gives the known
// folders alone. Built anew at every call.
std::vector<PcFolder> user_folders();

}  // namespace hv
