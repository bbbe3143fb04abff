// Choosing the backup place: checking it, settling the backup folder's name on it, making the
// folder, proving it can be written and saving the place.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/files.h"
#include "util/json_record.h"

namespace hv {

// The answer of choosing the place and of renaming the backup folder. `folder` is the backup
// folder's full path, "" on errors.
struct FolderReply {
  bool ok = false;
  std::string status;  // "found", "created", "renamed" or "error"
  std::string message;
  std::string folder;
  bool operator==(const FolderReply&) const = default;
};

template <>
struct JsonFields<FolderReply> {
  static constexpr std::string_view kName = "struct FolderReply";
  static constexpr auto kFields = std::make_tuple(
      field("ok", &FolderReply::ok), field("status", &FolderReply::status),
      field("message", &FolderReply::message), field("folder", &FolderReply::folder));
};

// An error reply: not ok, status "error", no folder.
FolderReply folder_error(std::string message);

// True for a real folder (not a link or junction) named "Holvanta Backup " and more, in any
// letter case. Uses only what the listing reports.
bool is_backup_folder(const platform::FileInfo& entry);

// The name of the backup folder on `root` written last (the later listed on a tie); nothing
// when the root cannot be listed or holds none.
std::optional<std::string> find_backup_folder(std::string_view root);

// "Holvanta Backup MM-DD-YYYY" with today's local date.
std::string default_folder_name();

// The message for a folder name that cannot be used, with the default name as the example.
std::string refused_name_message();

// The root of a place as it is checked and saved: a drive root as "X:\" (also when sent as
// "X:"), a share root as "\\server\share", any other path as sent. Nothing when it is not a
// full path or has a part of only dots and spaces (".", ".."), which Windows resolves to
// another folder than the one named.
std::optional<std::string> place_root(std::string_view root);

// Makes the place the backup place: its root is brought to place_root's form (refused when it
// has none), it must be present and not the Windows drive's root; the backup folder is the
// typed name, else the latest backup folder already there, else a new default name. Makes the
// folder, proves a file can be written in it, saves the place as Settings.dest and drops the
// search index. "found" when the folder already held something, "created" otherwise. On any
// error the settings are unchanged. Blocks on the place's disk.
FolderReply set_destination(std::string_view root, std::string_view kind, std::string_view label,
                            std::string_view folder);

}  // namespace hv
