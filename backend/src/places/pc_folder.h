// PcFolder: a folder on the PC as the page lists it (the folder search here, the user's known
// folders in the sources module).
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "util/json_record.h"

namespace hv {

struct PcFolder {
  std::string name;   // as shown: the folder's own name, or a known folder's display name
  std::string path;   // the full path
  std::string cloud;  // the cloud-drive folder that holds it; "" when none or not looked at
  bool operator==(const PcFolder&) const = default;
};

template <>
struct JsonFields<PcFolder> {
  static constexpr std::string_view kName = "struct PcFolder";
  static constexpr auto kFields =
      std::make_tuple(field("name", &PcFolder::name), field("path", &PcFolder::path),
                      field("cloud", &PcFolder::cloud));
};

}  // namespace hv
