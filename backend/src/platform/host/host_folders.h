// Where this Linux PC keeps the user's folders: the profile is $HOME, the user folders come
// from the XDG user folders, application data from the XDG base folders.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/machine.h"

namespace hv::platform {

std::string home_dir();

// This user's entry in the user database; nothing when it has none. Safe on several threads at
// once (the database's own lookup hands every caller one shared record).
struct UserEntry {
  std::string name;
  std::string home;
};
std::optional<UserEntry> user_entry();

// The host folder that plays the part of a Windows known folder.
std::string known_folder_host(KnownFolder folder);

// The program's data folder: "Holvanta Backup" in the roaming application data.
std::string data_folder_host();

// The host folders that play the parts of the folders the skip rules leave out on Windows:
// the local application data, the cache folder, the Trash, the window's own profile and the
// program's state folder (its log).
std::vector<std::string> left_out_folders_host();

}  // namespace hv::platform
