#include "places/skip_rules.h"

#include <algorithm>

#include "platform/desktop.h"
#include "records/settings_file.h"
#include "util/unicode.h"

namespace hv {
namespace {

// The locks the program takes on its records in its data folder (history.lock beside
// history.json): they change with every run and hold nothing of the user's. The records
// themselves are backed up.
bool is_record_lock(std::string_view path, std::string_view lower_name) {
  if (!lower_name.ends_with(".lock")) return false;
  std::string p = to_lower(path);
  std::replace(p.begin(), p.end(), '/', '\\');
  std::string data_folder = "\\" + to_lower(kDataFolderName) + "\\";
  return p.ends_with(data_folder + std::string(lower_name));
}

}  // namespace

bool is_own_file(std::string_view name) {
  return name.ends_with(kPartialSuffix) || name == kBackupLockName;
}

bool is_skipped(std::string_view path, std::string_view name, bool is_dir) {
  std::string n = to_lower(name);
  if (n.ends_with(kPartialSuffix) || n == kBackupLockName) return true;
  if (!is_dir) {
    return n.ends_with(".tmp") || n.starts_with("~$") || n == "thumbs.db" ||
           n.starts_with("ntuser.dat") || is_record_lock(path, n);
  }
  if (n == "$recycle.bin" || n == "system volume information") return true;
  std::string p = to_lower(path);
  std::replace(p.begin(), p.end(), '/', '\\');
  for (std::string_view ending :
       {"\\appdata\\local", "\\appdata\\locallow", "\\appdata\\roaming\\microsoft\\windows\\recent",
        "\\holvanta backup\\vault"}) {
    if (p.ends_with(ending)) return true;
  }
  // Where the machine keeps those folders elsewhere (a Linux PC), it names them.
  while (p.size() > 3 && p.back() == '\\') p.pop_back();
  const auto& own = platform::desktop().left_out_folders();
  return std::find(own.begin(), own.end(), p) != own.end();
}

std::string join_rel(std::string_view prefix, std::string_view name) {
  if (prefix.empty()) return std::string(name);
  std::string out(prefix);
  out += '\\';
  out += name;
  return out;
}

}  // namespace hv
