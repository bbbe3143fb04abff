#include "engine/home_files.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/search_index.h"
#include "places/place_checks.h"
#include "records/history.h"
#include "records/settings_file.h"
#include "util/unicode.h"

namespace hv {

namespace {

// The successful backups into the saved place's backup folder `folder`, and the newest of them.
struct BackupsHere {
  uint64_t count = 0;
  std::optional<Run> newest;
};

BackupsHere backups_into(std::string_view folder) {
  Settings settings = load_settings();
  const Dest dest = settings.dest.value_or(Dest{});
  BackupsHere here;
  for (Run& run : load_history()) {
    if (!run.ok || run.dest != dest.root || !went_into(run, folder, dest)) continue;
    if (!here.newest) here.newest = std::move(run);
    ++here.count;
  }
  return here;
}

nlohmann::ordered_json latest_of(const BackupsHere& here) {
  return here.newest ? nlohmann::ordered_json(here.newest->when) : nlohmann::ordered_json();
}

// While no index is at hand, what needs one is not known yet.
nlohmann::ordered_json not_known_yet() {
  std::optional<Dest> dest = load_settings().dest;
  BackupsHere here = backups_into(dest ? backup_folder_path(*dest) : "");
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["backups"] = here.count;
  reply["latest"] = latest_of(here);
  reply["files"] = nullptr;
  write_file_hits(reply, "recent", {});
  reply["recent_total"] = nullptr;
  reply["complete"] = false;
  return reply;
}

}  // namespace

Result<nlohmann::ordered_json> home_files() {
  auto found = search_index_at_hand();
  if (!found) return fail(found.error());
  if (!*found) return not_known_yet();
  const SearchIndex& index = **found;
  BackupsHere here = backups_into(index.folder());

  // What this folder's last backup copied is both what is listed and what is counted; without
  // a record of it, the newest files of the current copy are listed and nothing is counted.
  std::optional<FolderRecent> recent = recent_of(load_recent(), index.folder());
  std::unordered_set<std::string> copied;
  // Most keys are ruled out by their length alone, without hashing them.
  std::vector<bool> copied_length;
  if (recent) {
    for (const std::string& rel : recent->copied) {
      std::string key = to_lower(rel);
      if (key.size() >= copied_length.size()) copied_length.resize(key.size() + 1);
      copied_length[key.size()] = true;
      copied.insert(std::move(key));
    }
  }
  auto listed = [&](size_t e) {
    if (!index.in_latest(e)) return false;
    if (!recent) return true;
    size_t size = index.key_size(e);
    return size < copied_length.size() && copied_length[size] && copied.contains(index.key(e));
  };
  std::vector<size_t> selected;
  for (size_t e = 0; e < index.size(); ++e) {
    if (listed(e)) selected.push_back(e);
  }
  // Newer first, index order among equal times: a total order, so only the listed few are sorted.
  size_t keep = std::min(kHomeFiles, selected.size());
  std::partial_sort(selected.begin(), selected.begin() + keep, selected.end(),
                    [&](size_t a, size_t b) {
                      int64_t ma = index.first_modified(a), mb = index.first_modified(b);
                      return ma != mb ? ma > mb : a < b;
                    });
  std::vector<FileHit> hits;
  for (size_t i = 0; i < keep; ++i) hits.push_back(file_hit(index, selected[i]));

  // The record names the first 500 files a backup copied; its run's record counts them all.
  uint64_t recent_total = 0;
  if (recent) {
    recent_total = selected.size();
    if (here.newest) {
      recent_total = std::max(recent_total, here.newest->files_new + here.newest->files_changed);
    }
  }

  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["backups"] = here.count;
  reply["latest"] = latest_of(here);
  reply["files"] = index.latest_count();
  write_file_hits(reply, "recent", hits);
  reply["recent_total"] = recent_total;
  reply["complete"] = true;
  return reply;
}

}  // namespace hv
