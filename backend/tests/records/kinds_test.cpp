#include "records/kinds.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "records/records.h"

namespace hv {
namespace {

// Reads {"kind": text} as a Record: it must be exactly `kind` (none of E's values when
// nothing), and written back as the same text.
template <class Record, class E>
void expect_kind(const char* text, std::optional<E> kind) {
  auto read = from_json<Record>(nlohmann::ordered_json{{"kind", text}});
  ASSERT_TRUE(read) << text;
  for (const auto& [value, name] : EnumTexts<E>::kTexts) {
    EXPECT_EQ(read->kind == value, kind == value) << '"' << text << "\" against " << name;
  }
  EXPECT_EQ(to_json(*read)["kind"], text);
}

TEST(RecordKinds, TextsReadAsTheirKindsAndAreWrittenBackAsTheyCame) {
  // A text no kind has (another version's, a hand-edited file's) is kept and is no kind.
  const std::pair<const char*, std::optional<PlaceKind>> places[] = {
      {"removable", PlaceKind::kRemovable},
      {"fixed", PlaceKind::kFixed},
      {"network", PlaceKind::kNetwork},
      {"folder", PlaceKind::kFolder},
      {"cloud", PlaceKind::kCloud},
      {"Network", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, kind] : places) expect_kind<Dest>(text, kind);

  const std::pair<const char*, std::optional<PhoneKind>> phones[] = {
      {"iphone", PhoneKind::kIphone},
      {"android", PhoneKind::kAndroid},
      {"other", PhoneKind::kOther},
      {"ipad", std::nullopt},
  };
  for (const auto& [text, kind] : phones) expect_kind<PhoneSetting>(text, kind);

  const std::pair<const char*, std::optional<RunKind>> runs[] = {
      {"", RunKind::kBackup},
      {"phone", RunKind::kPhone},
      {"restore", std::nullopt},
  };
  for (const auto& [text, kind] : runs) expect_kind<hv::Run>(text, kind);
}

}  // namespace
}  // namespace hv
