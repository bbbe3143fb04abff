// The PC's volumes as the backup place screen and the checks see them: the drive list, the room
// of any folder's volume and the Windows drive. No state; any thread may call them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/kinds.h"
#include "util/json_record.h"

namespace hv {

// One volume that can hold a backup.
struct Drive {
  std::string root;    // "X:\"
  std::string letter;  // "X:"
  std::string label;   // the volume label, or the kind's default label when it has none
  PlaceKind kind = PlaceKind::kFixed;  // removable, network or fixed
  uint64_t total = 0;
  uint64_t free = 0;  // free to the current user
  bool is_system = false;
  bool operator==(const Drive&) const = default;
};

template <>
struct JsonFields<Drive> {
  static constexpr std::string_view kName = "struct Drive";
  static constexpr auto kFields = std::make_tuple(
      field("root", &Drive::root), field("letter", &Drive::letter), field("label", &Drive::label),
      field("kind", &Drive::kind), field("total", &Drive::total), field("free", &Drive::free),
      field("is_system", &Drive::is_system));
};

struct VolumeRoom {
  uint64_t total = 0;
  uint64_t free = 0;  // free to the current user (quotas applied)
};

// The removable, network and fixed drives whose room can be read, A to Z, for what the page
// shows. Never fails: a drive that cannot be read is left out. Each room is disk_space_by `by`,
// all asked side by side, so the list waits until `by` at most, however many drives do not
// answer.
std::vector<Drive> list_drives(std::chrono::steady_clock::time_point by);

// The removable, network and fixed drives A to Z with their labels, but without their room
// (`total` and `free` 0): the label comes with the list, while the room is a call on each
// volume. Never fails and never waits on a volume.
std::vector<Drive> named_drives();

// The size and free room of the volume that holds `path` (a drive root, "C:", a share root, any
// folder); nothing when the system cannot tell.
std::optional<VolumeRoom> disk_space(std::string_view path);

// disk_space for what the page shows, waited for until `by` at most: past it, the room last read
// for that path on the same volume while its look has not gone on for the machine's time limit
// for a volume (past that the volume does not answer); else nothing, and the look goes on alone
// for the next caller. On a machine without that limit, disk_space as it is.
std::optional<VolumeRoom> disk_space_by(std::string_view path,
                                        std::chrono::steady_clock::time_point by);

// The Windows drive, "C:" form: %SystemDrive% upper-cased as it is, "C:" when unset.
std::string system_drive();

}  // namespace hv
