#include "places/folder_search.h"

#include <algorithm>
#include <deque>
#include <future>
#include <optional>

#include "places/bounded_lister.h"
#include "places/drives.h"
#include "places/page_wait.h"
#include "places/text_parts.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "records/settings_file.h"
#include "util/unicode.h"
#include "util/win_path.h"

namespace hv {
namespace {

constexpr std::string_view kLeftOutNames[] = {
    "windows",      "program files", "program files (x86)",
    "programdata",  "$recycle.bin",  "system volume information",
    "recovery",     "perflogs",      "msocache",
    "appdata",      "node_modules",  "$windows.~bt",
    "$windows.~ws", "windows.old"};

bool left_out_name(std::string_view lower_name) {
  return lower_name.starts_with(".") ||
         std::find(std::begin(kLeftOutNames), std::end(kLeftOutNames), lower_name) !=
             std::end(kLeftOutNames);
}

bool walkable(const platform::FileInfo& entry) {
  using namespace platform::attr;
  return (entry.attributes & kDirectory) &&
         !(entry.attributes & (kHidden | kSystem | kReparsePoint));
}

struct Subfolder {
  std::string lower_name;
  std::string path;
};

}  // namespace

FolderSearch find_folders(std::string_view query) {
  std::vector<std::string> words = split_white(query);
  if (words.empty() || char_count(trim_white(query)) < 2) return {};
  for (auto& word : words) word = to_lower(word);

  auto& clock = platform::clock();
  int64_t start_ms = clock.monotonic_ms();
  std::string profile = profile_folder();
  std::string profile_lower = to_lower(profile);
  std::optional<std::string> place_prefix;
  if (auto dest = load_settings().dest) {
    std::string root = to_lower(dest->root);
    while (!root.empty() && root.back() == '\\') root.pop_back();
    place_prefix = root;
  }
  // The drives are looked at while the profile folder is walked: one that does not answer holds
  // the search up once, not once more after the walk.
  auto drives = std::async(std::launch::async | std::launch::deferred,
                           [by = page_deadline()] { return list_drives(by); });
  std::vector<std::string> roots = {profile};
  std::string system_root = system_drive() + "\\";

  // A listing that does not come within the page's wait is passed over: its volume, or one
  // mounted in it, does not answer.
  BoundedLister lister = page_lister();
  FolderSearch out;
  for (size_t next = 0; next < roots.size(); ++next) {
    const std::string root = roots[next];
    // A drive of its own is one volume: once a folder of it does not answer, nothing more of it
    // is listed. The profile folder and the system drive hold other volumes' mount points, one
    // of which may hang while the rest answers.
    const bool one_volume = root != profile && root != system_root;
    std::deque<std::string> queue = {root};
    while (!queue.empty()) {
      if (out.folders.size() >= kFolderSearchMaxHits ||
          clock.monotonic_ms() - start_ms > kFolderSearchMaxMs) {
        out.finished = false;
        return out;
      }
      std::string folder = std::move(queue.front());
      queue.pop_front();
      auto answered = lister.list(folder);
      if (!answered) {
        out.finished = false;
        if (one_volume) queue.clear();
        continue;
      }
      auto& listing = *answered;
      if (!listing) continue;
      std::vector<Subfolder> subfolders;
      for (const auto& entry : *listing) {
        if (!walkable(entry)) continue;
        std::string lower_name = to_lower(entry.name);
        if (left_out_name(lower_name)) continue;
        std::string path = join_path(folder, entry.name);
        std::string lower_path = to_lower(path);
        // The profile folder is walked as the first root, not again under its drive.
        if (lower_path == profile_lower) continue;
        if (lower_name == "holvanta backup" && place_prefix &&
            lower_path.starts_with(*place_prefix)) {
          continue;
        }
        bool hit = std::all_of(words.begin(), words.end(), [&](const std::string& w) {
          return lower_name.find(w) != std::string::npos;
        });
        if (hit) {
          out.folders.push_back({entry.name, path, ""});
          if (out.folders.size() >= kFolderSearchMaxHits) {
            out.finished = false;
            return out;
          }
        }
        subfolders.push_back({std::move(lower_name), std::move(path)});
      }
      std::stable_sort(
          subfolders.begin(), subfolders.end(),
          [](const Subfolder& a, const Subfolder& b) { return a.lower_name < b.lower_name; });
      for (auto& sub : subfolders) queue.push_back(std::move(sub.path));
    }
    if (next == 0) {
      for (const auto& drive : drives.get()) {
        if (drive.kind == PlaceKind::kFixed) roots.push_back(drive.root);
      }
    }
  }
  return out;
}

}  // namespace hv
