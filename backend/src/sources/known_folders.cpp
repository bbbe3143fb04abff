/*
 * Resolves the user's well-known folders from the registry, with the user folder as fallback, and
 * marks those lying inside a cloud folder with that folder's name. The cloud prefixes are built
 * once before the loop and lower-cased like the folder paths, so a plain prefix test decides.
 * Since known_folders calls cloud_folder_places, that search must not come to call known_folders.
 */
#include "sources/known_folders.h"

#include <array>
#include <utility>

#include "platform/desktop.h"
#include "sources/cloud_folders.h"
#include "sources/existing_folder.h"
#include "util/unicode.h"
#include "util/win_path.h"

namespace hv {
namespace {

constexpr std::string_view kShellFolders =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

// Display name, then the value name under kShellFolders.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kKnown = {{
    {"Desktop", "Desktop"},
    {"Documents", "Personal"},
    {"Pictures", "My Pictures"},
    {"Videos", "My Video"},
    {"Music", "My Music"},
    {"Downloads", "{374DE290-123F-4565-9164-39C4925E467B}"},
}};

// The cloud folder's path as a prefix that matches only what lies inside it.
std::string inside_prefix(std::string_view cloud_path) {
  std::string p = to_lower(cloud_path);
  while (!p.empty() && p.back() == '\\') p.pop_back();
  return p + "\\";
}

}  // namespace

std::vector<PcFolder> known_folders() {
  // Asked directly: profile_folder's "C:\Users" stand-in would make wrong fallbacks.
  std::string base = platform::desktop().known_folder(platform::KnownFolder::kProfile).value_or("");
  std::vector<CloudFolder> clouds = cloud_folder_places();
  std::vector<std::pair<std::string, std::string>> prefixes;  // prefix, name
  for (const auto& c : clouds) prefixes.emplace_back(inside_prefix(c.path), c.name);

  std::vector<PcFolder> out;
  for (const auto& [display, value_name] : kKnown) {
    auto value = read_reg_text(kShellFolders, value_name);
    std::string path;
    // A moved folder that is gone, for example on an unplugged drive, falls back to the path under
    // the user folder.
    if (value && is_absolute_path(*value) && is_existing_folder(*value)) {
      path = *value;
    } else {
      path = join_path(base, display);
    }
    std::string key = to_lower(path);
    PcFolder f{std::string(display), utf8_lossy(path), ""};
    for (const auto& [prefix, name] : prefixes) {
      // A folder that is itself the cloud folder does not match: "c:\box" lacks the prefix's
      // closing backslash. If several prefixes match, the earliest found cloud folder gives the
      // name.
      if (key.starts_with(prefix)) {
        f.cloud = name;
        break;
      }
    }
    out.push_back(std::move(f));
  }
  return out;
}

bool is_documents_or_desktop(const PcFolder& folder) {
  return folder.name == "Documents" || folder.name == "Desktop";
}

}  // namespace hv
