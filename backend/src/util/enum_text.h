// Enums whose values cross into JSON as texts. An enum lists the text of each value once,
// by specialising EnumTexts:
//
//   enum class Fruit { kApple, kPear };
//   template <> struct hv::EnumTexts<Fruit> {
//     static constexpr std::array<std::pair<Fruit, std::string_view>, 2> kTexts{
//         {{Fruit::kApple, "apple"}, {Fruit::kPear, "pear"}}};
//   };
//
// enum_text and enum_named are the only ways between a value and its text. json_record reads
// and writes such fields as their texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace hv {

template <class E>
struct EnumTexts;

template <class E>
concept TextEnum = std::is_enum_v<E> && requires {
  EnumTexts<E>::kTexts;
};

// The value's text; empty for a value EnumTexts gives none.
template <TextEnum E>
constexpr std::string_view enum_text(E value) {
  for (const auto& [known, text] : EnumTexts<E>::kTexts) {
    if (known == value) return text;
  }
  return {};
}

// The value named by `text` (exactly, case included); nothing for any other text.
template <TextEnum E>
constexpr std::optional<E> enum_named(std::string_view text) {
  for (const auto& [known, name] : EnumTexts<E>::kTexts) {
    if (name == text) return known;
  }
  return std::nullopt;
}

// A value of E read from a text that a user's files or another version of the program may
// have written: a text no value has is kept as it came, so it is written back unchanged and
// equals none of E's values.
template <TextEnum E>
class OpenEnum {
 public:
  OpenEnum() : OpenEnum(from_text("")) {}
  OpenEnum(E value) : known_(value) {}  // NOLINT(google-explicit-constructor): a value is one

  static OpenEnum from_text(std::string_view text) {
    OpenEnum out(E{});
    out.known_ = enum_named<E>(text);
    if (!out.known_) out.unknown_ = std::string(text);
    return out;
  }

  std::string_view text() const { return known_ ? enum_text(*known_) : unknown_; }

  bool operator==(const OpenEnum&) const = default;
  bool operator==(E value) const { return known_ == value; }

 private:
  std::optional<E> known_;
  std::string unknown_;  // only when known_ is empty
};

}  // namespace hv
