#include "places/eject.h"

#include <string>

#include "places/drives.h"
#include "places/place_checks.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/volumes.h"
#include "records/settings_file.h"
#include "util/unicode.h"

namespace hv {
namespace {

constexpr int kGoneChecks = 20;
constexpr int64_t kGoneCheckPauseMs = 500;

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

Result<bool> eject_drive(std::string_view root) {
  // Only a root that names a drive is ejected: the first letter of "\\nas\Backups" is no drive.
  if (root.size() < 2 || !is_ascii_letter(root[0]) || root[1] != ':') return false;
  char letter = root[0];
  std::string drive = std::string(1, letter) + ":";
  if (equals_ascii_ci(drive, system_drive())) return false;

  std::string drive_root = drive + "\\";
  // What the system still holds for the drive is written to it first, so a drive reported
  // ejected holds all it was given. One that cannot take it is not ejected: its files are not
  // all there yet.
  if (auto flushed = platform::files().flush_volume(drive_root); !flushed) {
    return !disk_space(drive_root);
  }
  // A refusal is the answer: waiting would only delay it.
  if (auto asked = platform::volumes().eject(letter); !asked) return fail(asked.error());
  for (int check = 0; check < kGoneChecks; ++check) {
    if (!disk_space(drive_root)) return true;
    platform::clock().sleep_ms(kGoneCheckPauseMs);
  }
  return false;
}

Result<bool> eject_backup_drive(const Dest& dest) {
  if (!on_saved_volume(dest)) {
    // Another volume at the letter is not the backup drive: it is neither ejected nor called
    // safe to unplug.
    if (platform::volumes().volume_identity(dest.root)) return fail(dest_missing_message(dest));
    return true;  // nothing at the letter: the backup drive is gone already
  }
  return eject_drive(dest.root);
}

Result<bool> eject_now() {
  Settings settings = load_settings();
  if (!settings.dest) return fail("No backup drive is picked.");
  return eject_backup_drive(*settings.dest);
}

}  // namespace hv
