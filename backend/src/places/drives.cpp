#include "places/drives.h"

#include "platform/desktop.h"
#include "platform/volumes.h"
#include "util/remembered_runs.h"
#include "util/unicode.h"

namespace hv {
namespace {

// The kind and default label of the drive types a backup can go on.
struct KindName {
  PlaceKind kind;
  const char* default_label;
};

std::optional<KindName> usable_kind(platform::DriveType type) {
  switch (type) {
    case platform::DriveType::kRemovable:
      return KindName{PlaceKind::kRemovable, "USB Drive"};
    case platform::DriveType::kRemote:
      return KindName{PlaceKind::kNetwork, "Network Drive"};
    case platform::DriveType::kFixed:
      return KindName{PlaceKind::kFixed, "Local Disk"};
    default:
      return std::nullopt;
  }
}

using RoomLooks = RememberedRuns<std::optional<VolumeRoom>>;

RoomLooks& room_looks() {
  static RoomLooks looks;
  return looks;
}

// A look at the room of `path`'s volume, remembered by the path and the volume's identity: a
// stick that takes another one's letter is not shown with the other one's room.
RoomLooks::Ticket ask_room(std::string_view path) {
  auto& volumes = platform::volumes();
  std::string key = std::string(path) + '\n' + volumes.volume_identity(path).value_or("");
  return room_looks().ask(std::move(key), volumes.volume_limit(),
                          [asked = std::string(path)] { return disk_space(asked); });
}

std::optional<VolumeRoom> room_by(RoomLooks::Ticket& ticket,
                                  std::chrono::steady_clock::time_point by) {
  auto room = room_looks().take(ticket, by);
  return room ? room->value : std::nullopt;
}

}  // namespace

std::vector<Drive> named_drives() {
  auto& m = platform::volumes();
  uint32_t mask = m.logical_drives();
  std::string system = system_drive();
  std::vector<Drive> drives;
  for (int bit = 0; bit < 26; ++bit) {
    if (!(mask & (1u << bit))) continue;
    Drive d;
    d.letter = std::string(1, static_cast<char>('A' + bit)) + ":";
    d.root = d.letter + "\\";
    auto kind = usable_kind(m.drive_type(d.root));
    if (!kind) continue;
    d.kind = kind->kind;
    d.label = m.volume_label(d.root).value_or("");
    if (d.label.empty()) d.label = kind->default_label;
    d.is_system = d.letter == system;
    drives.push_back(std::move(d));
  }
  return drives;
}

std::vector<Drive> list_drives(std::chrono::steady_clock::time_point by) {
  std::vector<Drive> drives = named_drives();
  // All asked before any is waited for: drives that do not answer hold the list up once.
  std::vector<RoomLooks::Ticket> rooms;
  for (const Drive& d : drives) rooms.push_back(ask_room(d.root));
  std::vector<Drive> listed;
  for (size_t i = 0; i < drives.size(); ++i) {
    // An empty card reader, a network drive whose server is off, a volume that does not answer.
    auto room = room_by(rooms[i], by);
    if (!room) continue;
    drives[i].total = room->total;
    drives[i].free = room->free;
    listed.push_back(std::move(drives[i]));
  }
  return listed;
}

std::optional<VolumeRoom> disk_space_by(std::string_view path,
                                        std::chrono::steady_clock::time_point by) {
  RoomLooks::Ticket ticket = ask_room(path);
  return room_by(ticket, by);
}

std::optional<VolumeRoom> disk_space(std::string_view path) {
  std::string asked(path);
  if (asked.empty() || asked.back() != '\\') asked += '\\';
  auto space = platform::volumes().disk_space(asked);
  if (!space) return std::nullopt;
  return VolumeRoom{space->total, space->free_to_caller};
}

std::string system_drive() {
  auto value = platform::desktop().env("SystemDrive");
  if (!value || !is_valid_utf8(*value)) return "C:";
  return to_upper(*value);
}

}  // namespace hv
