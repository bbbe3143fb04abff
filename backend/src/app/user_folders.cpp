/*
 * Gathers folders from two sources, the filtered listing of the profile and the known folders,
 * which win over listed ones of the same name. The merged list is then sorted by lower-cased keys.
 */
#include "app/user_folders.h"

#include <algorithm>
#include <string>
#include <utility>

#include "platform/files.h"
#include "platform/profile.h"
#include "sources/existing_folder.h"
#include "sources/known_folders.h"
#include "util/unicode.h"
#include "util/win_path.h"

namespace hv {
namespace {

constexpr uint32_t kLeftOutBits =
    platform::attr::kHidden | platform::attr::kSystem | platform::attr::kReparsePoint;

// Judged from the listing alone, with no further call per entry.
bool is_offered(const platform::FileInfo& entry) {
  return entry.is_dir() && !entry.name.starts_with('.') &&
         !equals_ascii_ci(entry.name, "AppData") && (entry.attributes & kLeftOutBits) == 0;
}

}  // namespace

std::vector<PcFolder> user_folders() {
  std::string profile = profile_folder();
  std::vector<PcFolder> folders;
  if (auto listing = platform::files().list_dir(profile)) {
    for (const platform::FileInfo& entry : *listing) {
      if (is_offered(entry)) folders.push_back({entry.name, join_path(profile, entry.name), ""});
    }
  }
  for (PcFolder& known : known_folders()) {
    // Comes before the existence check, so a listed folder of that name goes even when the known
    // path does not exist, and before the move below, after which known.name can't be relied on.
    std::erase_if(folders,
                  [&](const PcFolder& folder) { return equals_ascii_ci(folder.name, known.name); });
    if (is_existing_folder(known.path)) folders.push_back(std::move(known));
  }

  // Each key is made once, not at every comparison. Names with equal keys, such as "Music" and
  // "music", keep the order they were gathered in.
  std::vector<std::pair<std::string, PcFolder>> keyed;
  keyed.reserve(folders.size());
  for (PcFolder& folder : folders) keyed.emplace_back(to_lower(folder.name), std::move(folder));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  folders.clear();
  for (auto& [key, folder] : keyed) folders.push_back(std::move(folder));
  return folders;
}

}  // namespace hv
