// The user folder and the six well-known folders of the user, where they really are.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "places/pc_folder.h"
#include "platform/profile.h"
#include "util/json_record.h"

namespace hv {

// Always six records, in the order Desktop, Documents, Pictures, Videos, Music, Downloads,
// named exactly so. A folder moved by the user (User Shell Folders in the registry) is found
// where it is when that folder exists; otherwise the path is the user folder joined with the
// display name, tested for nothing (the bare display name when there is no user folder).
// Looks for the cloud folders afresh (see cloud_folder_places), so callers needing the list several
// times take it once. Never fails; any thread may call it.
std::vector<PcFolder> known_folders();

// True when the folder's name is exactly "Documents" or "Desktop".
bool is_documents_or_desktop(const PcFolder& folder);

}  // namespace hv
