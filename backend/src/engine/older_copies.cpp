/*
 * Names the dated sets that hold older copies of a backup's files, reads those names back into
 * times, adds up a set's size and moves a current copy into a set. A set's time comes from its
 * folder name alone, so snapshot_name and parse_snapshot_name must keep to the same format.
 * Listing passes over entries whose names do not parse and puts the oldest set first. A move makes
 * the folders, then finds a free name, then renames.
 */
#include "engine/older_copies.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <set>
#include <vector>

#include "engine/kept_folders.h"
#include "places/skip_rules.h"
#include "platform/files.h"
#include "util/win_path.h"

namespace hv {
namespace {

// On failure neither `pos` nor `out` changes; signs and spaces are refused, so a field has exactly
// `digits` digits.
bool read_number(std::string_view s, size_t& pos, size_t digits, int& out) {
  if (pos + digits > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < digits; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += digits;
  out = v;
  return true;
}

bool expect(std::string_view s, size_t& pos, std::string_view text) {
  if (s.substr(pos, text.size()) != text) return false;
  pos += text.size();
  return true;
}

// The instants whose local time is exactly `wall`, earliest first (none in a skipped hour,
// two in a repeated one).
std::vector<int64_t> instants_of_local(const std::tm& wall) {
  // Reads the wall time as if it were UTC, gathers the offsets in force up to a day either side,
  // and keeps each candidate that converts back to the same wall time. Where clocks go back from
  // +2 h to +1 h at 03:00, 02:30 fits both offsets and gives two instants; where they go forward
  // from 02:00 to 03:00, neither offset gives 02:30 back.
  std::tm utc = wall;
  int64_t as_utc = static_cast<int64_t>(::timegm(&utc));
  std::set<long> offsets;
  for (int64_t probe :
       {as_utc - 86400, as_utc - 3600 * 3, as_utc, as_utc + 3600 * 3, as_utc + 86400}) {
    std::time_t t = static_cast<std::time_t>(probe);
    std::tm local;
    if (::localtime_r(&t, &local)) offsets.insert(local.tm_gmtoff);
  }
  std::vector<int64_t> found;
  for (long off : offsets) {
    std::time_t t = static_cast<std::time_t>(as_utc - off);
    std::tm local;
    if (!::localtime_r(&t, &local)) continue;
    if (local.tm_year == wall.tm_year && local.tm_mon == wall.tm_mon &&
        local.tm_mday == wall.tm_mday && local.tm_hour == wall.tm_hour &&
        local.tm_min == wall.tm_min) {
      found.push_back(static_cast<int64_t>(t));
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

// The name goes down to the minute, so two times within one minute share a name, and
// move_to_older_copies then numbers files that clash.
std::string snapshot_name(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[64];
  size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%d %I.%M %p", &local);
  return std::string(buf, n);
}

std::optional<OlderCopySet> parse_snapshot_name(std::string_view older_copies_dir,
                                                const platform::FileInfo& entry) {
  std::string_view s = entry.name;
  size_t pos = 0;
  int year, month, day, hour, minute;
  if (!read_number(s, pos, 4, year) || !expect(s, pos, "-") || !read_number(s, pos, 2, month) ||
      !expect(s, pos, "-") || !read_number(s, pos, 2, day) || !expect(s, pos, " ") ||
      !read_number(s, pos, 2, hour) || !expect(s, pos, ".") || !read_number(s, pos, 2, minute) ||
      !expect(s, pos, " ")) {
    return std::nullopt;
  }
  bool pm;
  // The whole rest must match, so a name with anything after AM or PM is no set.
  if (s.substr(pos) == "AM") {
    pm = false;
  } else if (s.substr(pos) == "PM") {
    pm = true;
  } else {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 1 || hour > 12 || minute > 59) {
    return std::nullopt;
  }
  std::tm wall{};
  wall.tm_year = year - 1900;
  wall.tm_mon = month - 1;
  wall.tm_mday = day;
  // 12 AM becomes 0, 12 PM becomes 12 and 3 PM becomes 15.
  wall.tm_hour = hour % 12 + (pm ? 12 : 0);
  wall.tm_min = minute;
  // timegm would carry 31 February into March; such a name is no date at all.
  std::tm check = wall;
  ::timegm(&check);
  if (check.tm_mday != day || check.tm_mon != month - 1) return std::nullopt;
  auto instants = instants_of_local(wall);
  if (instants.empty()) return std::nullopt;
  // In a repeated hour the name fits two instants, and the earlier is taken.
  return OlderCopySet{instants.front(), join_path(older_copies_dir, entry.name)};
}

std::vector<OlderCopySet> list_older_copies(std::string_view backup_folder) {
  std::string dir = join_path(backup_folder, kOlderCopies);
  auto entries = platform::files().list_dir(dir);
  std::vector<OlderCopySet> sets;
  // A folder that cannot be listed gives the same empty result as one with no sets.
  if (!entries) return sets;
  for (const auto& e : *entries) {
    if (auto set = parse_snapshot_name(dir, e)) sets.push_back(std::move(*set));
  }
  std::stable_sort(sets.begin(), sets.end(),
                   [](const OlderCopySet& a, const OlderCopySet& b) { return a.time < b.time; });
  return sets;
}

uint64_t older_copy_set_bytes(const OlderCopySet& set) {
  auto& m = platform::files();
  auto top = m.metadata(set.path, false);
  if (!top || top->is_link()) return 0;
  if (!top->is_dir()) return top->size;
  uint64_t bytes = 0;
  std::vector<std::string> stack{set.path};
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    auto entries = m.list_dir(dir, false);
    // A folder that cannot be listed adds nothing, so the total may fall short.
    if (!entries) continue;
    for (const auto& e : *entries) {
      // Following links could count files outside the set or loop for ever.
      if (e.is_link()) continue;
      if (e.is_dir()) {
        stack.push_back(join_path(dir, e.name));
      } else {
        bytes += e.size;
      }
    }
  }
  return bytes;
}

namespace {

// Whether the name is taken in its folder. Where the place tells names apart by letter case,
// a name that differs only in case belongs to another file and leaves this one free.
bool name_taken(platform::Files& m, const std::string& path, bool case_twins_fit) {
  auto info = m.metadata(path, true);
  return info && (!case_twins_fit || info->name == path_file_name(path));
}

// The bits of the folders made in a set: those of the current copies' folders they stand for,
// so an older copy is no more open to others than it was as the current one.
platform::FolderModes set_folder_modes(std::string_view backup_folder, const std::string& set) {
  // The strings are captured by value because the returned function may outlive the view passed
  // in.
  return [backup_folder = std::string(backup_folder), set,
          set_parts = path_components(set).size()](std::string_view path) {
    std::optional<uint32_t> none;
    if (!path_is_within(path, set)) return none;
    std::vector<std::string_view> parts = path_components(path);
    if (parts.size() == set_parts) return none;
    std::string current = backup_folder;
    // For a path Docs/2024 below the set, this builds Docs/2024 below the backup folder.
    for (size_t i = set_parts; i < parts.size(); ++i) current = join_path(current, parts[i]);
    auto info = platform::files().metadata(current, false);
    if (!info || !info->is_dir() || info->is_link()) return none;
    return kept_folder_bits(info->permissions);
  };
}

}  // namespace

platform::OsResult<std::string> move_to_older_copies(std::string_view backup_folder,
                                                     std::string_view rel,
                                                     std::string_view set_name) {
  auto& m = platform::files();
  std::string set = join_path(join_path(backup_folder, kOlderCopies), set_name);
  std::string target = join_path(set, rel);
  std::string parent = path_parent(target);
  // Made before the name check, as names_differ_by_case is asked about the parent folder. The
  // folders stay if the rename fails.
  if (auto made = m.create_dirs(parent, set_folder_modes(backup_folder, set)); !made) {
    return fail(made.error());
  }
  bool case_twins_fit = m.names_differ_by_case(parent);
  if (name_taken(m, target, case_twins_fit)) {
    std::string name = path_file_name(target);
    auto dot = name.find_last_of('.');
    std::string stem = name, ext;
    // A leading dot starts no extension: .profile becomes .profile (2), while notes.txt becomes
    // notes (2).txt.
    if (dot != std::string::npos && dot != 0) {
      stem = name.substr(0, dot);
      ext = name.substr(dot);
    }
    for (int n = 2;; ++n) {
      std::string candidate = join_path(parent, stem + " (" + std::to_string(n) + ")" + ext);
      if (!name_taken(m, candidate, case_twins_fit)) {
        target = std::move(candidate);
        break;
      }
    }
  }
  if (auto moved = m.rename(join_path(backup_folder, rel), target, false); !moved) {
    return fail(moved.error());
  }
  // A number may have been added to the name, so the caller gets the place the copy really took,
  // relative to the set.
  return join_rel(path_parent(rel), path_file_name(target));
}

}  // namespace hv
