// Paths as the user reads them on a machine whose file manager does not show Windows paths:
// each root the back end knows ("C:\", "E:\", "\\nas\Backups\") with the folder the user knows
// it by ("/", "/media/ann/NU5_EXFAT", "smb://nas/Backups"). Windows path text stays the back
// end's own form; only sentences and replies the user reads take the shown form. The page
// applies the same rule to the same table (the overview's pc.paths). Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "util/json_record.h"

namespace hv {

// One root and its shown form. `root` is Windows path text ending in "\", or "*": the shown
// folder of a drive letter no other entry names, to which the path after its letter is added.
struct ShownRoot {
  std::string root;
  std::string shown;
  bool operator==(const ShownRoot&) const = default;
};

template <>
struct JsonFields<ShownRoot> {
  static constexpr std::string_view kName = "struct ShownRoot";
  static constexpr auto kFields =
      std::make_tuple(field("root", &ShownRoot::root), field("shown", &ShownRoot::shown));
};

inline constexpr std::string_view kAnyDriveRoot = "*";

// The table in the order the rule reads it: longest root first, "*" last.
std::vector<ShownRoot> sorted_roots(std::vector<ShownRoot> roots);

// `path` as the user reads it. An empty table (a Windows machine) gives the text unchanged.
// Otherwise the longest root that is a prefix of the path plus "\" (ASCII letters compared
// without regard to case, "/" as "\") gives its shown form, followed by the rest with "/"
// between its parts; a UNC path no root names is "smb://server/share/rest"; a drive letter no
// root names takes the "*" entry. Text that is no absolute path is left as it is. Names keep
// their Windows forms: the page shows those as their host names.
std::string path_as_shown(std::string_view path, const std::vector<ShownRoot>& sorted);

// A host folder ("/media/ann/NU5_EXFAT") as a shown root: each name in its Windows form
// (windows_names.h), so that its bytes reach the page as valid UTF-8 and read back as the host
// names there.
std::string shown_host_folder(std::string_view host);

}  // namespace hv
