/*
 * Keeps settings.json with no copy in memory: a load reads and parses the file afresh, and a
 * change rewrites it whole. update_settings runs load, change and write under one mutex.
 * load_settings and write_settings take no lock themselves, so a caller pairing them by hand can
 * lose another caller's change.
 */
#include "records/settings_file.h"

#include <mutex>

#include "caches/caches.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "records/plain_paths.h"
#include "records/record_file.h"
#include "util/json_record.h"
#include "util/strict_json.h"
#include "util/win_path.h"

namespace hv {
namespace {

// Goes through app_data_dir, so merely asking for a path, as load_settings does, creates the
// folder.
std::string data_file(std::string_view name) { return join_path(app_data_dir(), name); }

}  // namespace

std::string app_data_path() {
  std::optional<std::string> base =
      platform::desktop().known_folder(platform::KnownFolder::kRoamingAppData);
  return join_path(base ? *base : ".", kDataFolderName);
}

std::string app_data_dir() {
  std::string dir = app_data_path();
  // A folder that cannot be made shows later as a failed read (the defaults) or write.
  (void)platform::files().create_dirs(dir);
  return dir;
}

std::string settings_path() { return data_file("settings.json"); }
std::string terms_path() { return data_file("terms.json"); }

Settings default_settings() { return Settings{}; }

Settings load_settings() {
  Settings settings = read_record_file<Settings>(settings_path()).value;
  // Written by hand or by an older version: such a path never reaches a backup.
  drop_dot_paths(settings);
  return settings;
}

Result<void> write_settings(const Settings& settings) {
  clear_report_cache();
  const std::string path = settings_path();
  // Parsed again only for the flag that makes replace_record_file rename an unreadable file aside
  // before writing.
  const bool damaged = read_record_file<Settings>(path).damaged;
  platform::OsResult<void> wrote =
      replace_record_file(path, dump_pretty(to_json(settings)), damaged);
  if (!wrote) return fail(wrote.error().message());
  return {};
}

Result<void> update_settings(const std::function<Result<void>(Settings&)>& change) {
  static std::mutex settings_mu;
  std::lock_guard lock(settings_mu);
  Settings settings = load_settings();
  // `change` may have altered the copy before it failed; returning here drops that copy.
  if (Result<void> changed = change(settings); !changed) return changed;
  return write_settings(settings);
}

}  // namespace hv
