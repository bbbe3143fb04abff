// The kinds the stored records name, with the texts their JSON forms use.
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "util/enum_text.h"

namespace hv {

// What a backup place is.
enum class PlaceKind { kRemovable, kFixed, kNetwork, kFolder, kCloud };

// What a phone is.
enum class PhoneKind { kIphone, kAndroid, kOther };

// What a history record tells of.
enum class RunKind { kBackup, kPhone };

template <>
struct EnumTexts<PlaceKind> {
  static constexpr std::array<std::pair<PlaceKind, std::string_view>, 5> kTexts{{
      {PlaceKind::kRemovable, "removable"},
      {PlaceKind::kFixed, "fixed"},
      {PlaceKind::kNetwork, "network"},
      {PlaceKind::kFolder, "folder"},
      {PlaceKind::kCloud, "cloud"},
  }};
};

template <>
struct EnumTexts<PhoneKind> {
  static constexpr std::array<std::pair<PhoneKind, std::string_view>, 3> kTexts{{
      {PhoneKind::kIphone, "iphone"},
      {PhoneKind::kAndroid, "android"},
      {PhoneKind::kOther, "other"},
  }};
};

template <>
struct EnumTexts<RunKind> {
  static constexpr std::array<std::pair<RunKind, std::string_view>, 2> kTexts{{
      {RunKind::kBackup, ""},
      {RunKind::kPhone, "phone"},
  }};
};

}  // namespace hv
