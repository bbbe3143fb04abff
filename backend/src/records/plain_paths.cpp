/*
 * Finds paths with a part has_dot_part objects to, and refuses, reports or removes them.
 * first_dot_path and drop_dot_paths walk the same settings: extra and picked folders, the backup
 * place, the phones. A new path setting has to be added to both, or one would miss what the other
 * handles.
 */
#include "records/plain_paths.h"

#include <algorithm>

#include "platform/dot_names.h"
#include "platform/volumes.h"
#include "util/win_path.h"

namespace hv {
namespace {

// Root and folder name are tested joined, so a bad part in either one is found.
bool dest_has_dot_part(const Dest& dest) {
  return platform::has_dot_part(join_path(dest.root, dest.folder));
}

}  // namespace

std::string dot_part_text(std::string_view path) {
  return "That path has an empty, \".\" or \"..\" part, so it could lead outside the folder it "
         "names. Pick the folder itself: " +
         platform::path_as_shown(path);
}

Result<void> check_plain_path(std::string_view path) {
  if (platform::has_dot_part(path)) return fail(dot_part_text(path));
  return {};
}

std::optional<std::string> first_dot_path(const Settings& settings) {
  for (const auto* list : {&settings.extra, &settings.picked}) {
    for (const std::string& path : *list) {
      if (platform::has_dot_part(path)) return path;
    }
  }
  if (settings.dest && dest_has_dot_part(*settings.dest)) {
    return join_path(settings.dest->root, settings.dest->folder);
  }
  for (const PhoneSetting& phone : settings.phones) {
    if (platform::has_dot_part(phone.folder)) return phone.folder;
  }
  return std::nullopt;
}

bool drop_dot_paths(Settings& settings) {
  bool dropped = false;
  auto drop_from = [&](std::vector<std::string>& list) {
    // erase_if gives a count, and |= always evaluates it: an || would skip the second list once
    // the first lost something.
    dropped |= std::erase_if(list, [](const std::string& p) { return platform::has_dot_part(p); });
  };
  drop_from(settings.extra);
  drop_from(settings.picked);
  if (settings.dest && dest_has_dot_part(*settings.dest)) {
    settings.dest.reset();
    dropped = true;
  }
  for (PhoneSetting& phone : settings.phones) {
    if (platform::has_dot_part(phone.folder)) {
      phone.folder.clear();
      dropped = true;
    }
  }
  return dropped;
}

}  // namespace hv
