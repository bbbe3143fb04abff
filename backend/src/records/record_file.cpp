#include "records/record_file.h"

#include <time.h>

#include "platform/files.h"
#include "records/now.h"
#include "records/settings_file.h"
#include "util/file_gone.h"
#include "util/log.h"
#include "util/win_path.h"

namespace hv {
namespace {

// Names tried for one damaged file before giving up: "-2" to "-9" follow the first.
constexpr int kAsideNames = 9;

// "YYYYMMDD-HHMMSS" in the PC's time zone.
std::string local_stamp(int64_t unix_seconds) {
  // localtime_r need not look at TZ again; tzset makes a changed zone count.
  ::tzset();
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm local {};
  if (::localtime_r(&t, &local) == nullptr) return "00000000-000000";
  char text[32];
  const size_t n = ::strftime(text, sizeof(text), "%Y%m%d-%H%M%S", &local);
  return std::string(text, n);
}

platform::OsResult<void> set_aside(const std::string& path) {
  const std::string name = path + ".damaged-" + local_stamp(unix_now());
  platform::OsResult<void> moved;
  for (int n = 1; n <= kAsideNames; ++n) {
    moved = platform::files().rename(path, n == 1 ? name : name + "-" + std::to_string(n),
                                     /*replace=*/false);
    if (moved || moved.error().code != win::kAlreadyExists) return moved;
  }
  return moved;
}

}  // namespace

namespace record_file_detail {

FileText read_text(const std::string& path, size_t limit) {
  platform::OsResult<std::string> text = platform::read_whole_file(path, limit);
  // An empty file holds nothing worth keeping (a write cut short leaves one).
  if (text) {
    const bool present = !text->empty();
    return {.text = std::move(*text), .present = present, .damaged = false};
  }
  if (is_gone(text.error().code)) return {};
  // A folder in the file's place holds no record of ours; a write then fails on it.
  platform::OsResult<platform::FileInfo> info = platform::files().metadata(path, true);
  return {.text = {}, .present = false, .damaged = !info || !info->is_dir()};
}

}  // namespace record_file_detail

platform::OsResult<void> replace_record_file(const std::string& path, std::string_view text,
                                             bool damaged) {
  if (damaged) {
    if (platform::OsResult<void> kept = set_aside(path); !kept) return kept;
  }
  return platform::replace_file(path, text);
}

RecordLock::RecordLock(const std::string& path) {
  std::string lock = path;
  if (lock.ends_with(".json")) lock.resize(lock.size() - 5);
  lock += ".lock";
  auto held = platform::files().lock_file(lock);
  if (held) {
    held_ = std::move(*held);
  } else {
    log_warning("Could not lock " + lock + " (" + held.error().message() +
                "); the record is changed without it.");
  }
}

void remove_leftover_temp_files() {
  const std::string dir = app_data_dir();
  platform::Files& machine = platform::files();
  auto entries = machine.list_dir(dir, /*stored_attributes=*/false);
  if (!entries) return;
  for (const platform::FileInfo& entry : *entries) {
    if (entry.is_dir() || !platform::is_replace_temp(entry.name)) continue;
    (void)machine.remove_file(join_path(dir, entry.name));
  }
}

}  // namespace hv
