#include "places/place_checks.h"

#include <unicode/utf8.h>

#include "places/drives.h"
#include "places/shares.h"
#include "places/text_parts.h"
#include "platform/dot_names.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "platform/volumes.h"
#include "records/settings_file.h"
#include "util/remembered_runs.h"
#include "util/unicode.h"
#include "util/win_path.h"

namespace hv {
namespace {

constexpr size_t kMaxFolderNameChars = 80;

bool refused_in_name(UChar32 c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  return c < 0x80 &&
         std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_device_name(std::string_view name) {
  std::string stem = to_upper(name.substr(0, name.find('.')));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '0' && stem[3] <= '9';
}

// A saved name that would lead out of the place's root.
bool leaves_root(std::string_view folder) {
  return platform::is_dot_name(folder) || folder.find_first_of("\\/:") != std::string::npos;
}

// Whether a place's label names the drive of volume label `volume`: the page names a drive
// "{label} ({where})" and a folder on it "{name} on {label} ({where})".
bool names_drive(std::string_view place_label, std::string_view volume) {
  std::string drive = std::string(volume) + " (";
  return place_label == volume || place_label.starts_with(drive) ||
         place_label.find(" on " + drive) != std::string_view::npos;
}

std::string default_backup_name() {
  return clean_folder_name(path_file_name(profile_folder()) + "'s Backup").value_or("My Backup");
}

PlaceLook look_now(const Dest& dest) {
  PlaceLook look;
  look.space = check_dest(dest);
  if (look.space.present) {
    auto info = platform::files().metadata(backup_folder_path(dest), true);
    look.folder_exists = info && info->is_dir();
  }
  return look;
}

}  // namespace

DestSpace check_dest(std::string_view root) {
  if (!ensure_share(root)) return {};
  auto room = disk_space(root);
  if (!room) return {};
  if (!platform::files().metadata(root, true)) return {};
  return {true, room->total, room->free};
}

DestSpace check_dest(const Dest& dest) {
  platform::volumes().keep_letter(dest.volume);
  if (!on_saved_volume(dest)) return {};
  return check_dest(dest.root);
}

bool on_saved_volume(const Dest& dest) {
  return !dest.volume || platform::volumes().volume_identity(dest.root) == dest.volume;
}

std::optional<Drive> stranger_drive(const Dest& dest) {
  // Only a place on a drive that knows its volume can tell another stick from its own, and
  // only while its own is not there.
  if (dest.kind == PlaceKind::kNetwork || dest.kind == PlaceKind::kCloud) return std::nullopt;
  if (!dest.volume || on_saved_volume(dest)) return std::nullopt;
  auto& volumes = platform::volumes();
  for (const Drive& d : named_drives()) {
    if (d.is_system) continue;
    // Its own label only: a drive without one shows under its kind's default name.
    auto label = volumes.volume_label(d.root);
    if (!label || label->empty() || !names_drive(dest.label, *label)) continue;
    // A drive whose device has not told its identity yet may be the backup drive itself.
    auto identity = volumes.volume_identity(d.root);
    if (identity && identity != dest.volume) return d;
  }
  return std::nullopt;
}

std::string stranger_message(const Drive& stranger) {
  return "Another drive named " + stranger.label +
         " is plugged in, not the one that holds the backup.";
}

std::string backup_folder_path(const Dest& dest) {
  std::string name = dest.folder;
  if (name.empty()) {
    name = default_backup_name();
  } else if (leaves_root(name)) {
    name = clean_folder_name(name).value_or(default_backup_name());
  }
  return join_path(dest.root, name);
}

std::optional<Remembered<PlaceLook>> look_at_place(const Dest& dest,
                                                   std::chrono::steady_clock::time_point by) {
  static RememberedRuns<PlaceLook> looks;
  return looks.run(backup_folder_path(dest) + '\n' + dest.volume.value_or(""), by,
                   platform::volumes().volume_limit(), [dest] { return look_now(dest); });
}

Result<std::string> backup_folder(PlaceWait wait) {
  Settings settings = load_settings();
  if (!settings.dest) return fail("Pick where the backup is kept first.");
  const Dest& dest = *settings.dest;
  std::optional<PlaceLook> look;
  if (wait == PlaceWait::kAsLongAsItTakes) {
    look = look_now(dest);
  } else {
    // Waited for as long as the look may go before it counts as stuck; what an earlier look
    // found is not read from.
    auto limit = platform::volumes().volume_limit().value_or(std::chrono::milliseconds(0));
    auto answer = look_at_place(dest, std::chrono::steady_clock::now() + limit);
    if (answer && answer->fresh) look = answer->value;
  }
  if (!look || !look->space.present) return fail(dest_missing_message(dest));
  std::string path = backup_folder_path(dest);
  if (!look->folder_exists) {
    return fail("There is no backup in " + platform::path_as_shown(path) +
                " yet. Click Back up now to make the first one.");
  }
  return path;
}

std::string dest_missing_message(const Dest& dest) {
  if (dest.kind == PlaceKind::kNetwork) {
    return dest.label +
           " can't be reached. Check that the NAS or PC is turned on and on the same network as "
           "this PC.";
  }
  if (dest.kind == PlaceKind::kCloud) {
    return "The " + dest.label + " folder is not on this PC any more. Check that the " +
           dest.label + " app is installed and signed in.";
  }
  if (auto other = stranger_drive(dest)) return stranger_message(*other);
  return dest.label + " is not plugged in.";
}

std::optional<std::string> clean_folder_name(std::string_view typed) {
  std::string text = utf8_lossy(typed);
  std::string kept;
  int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    if (!refused_in_name(c)) kept.append(text, start, i - start);
  }
  std::string name = trim_white(kept);
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  name = trim_white(name);

  // A name the host reads as "." or ".." (a mapped final dot) would be the place itself or
  // the folder above it.
  if (platform::is_dot_name(name) || char_count(name) > kMaxFolderNameChars) return std::nullopt;
  if (equals_ascii_ci(name, "Older copies")) return std::nullopt;
  if (is_device_name(name)) return std::nullopt;
  return name;
}

platform::OsResult<void> write_test(std::string_view folder) {
  auto& m = platform::files();
  std::string file = join_path(folder, ".holvanta-write-test");
  // Only a file this test makes itself is written, never what someone put at its name.
  auto created = m.make_new_file(file);
  if (!created) return fail(created.error());
  platform::OsResult<void> result = (*created)->write("ok", 2);
  // Closed whatever the write gave, and removed only once closed (Windows keeps an open file).
  auto closed = (*created)->close();
  created->reset();
  if (result) result = closed;
  (void)m.remove_file(file);
  return result;
}

}  // namespace hv
