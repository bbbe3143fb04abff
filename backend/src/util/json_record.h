// Derived JSON readers and writers for plain structs. A record lists its fields once:
//
//   struct Dest { std::string root, kind; };
//   template <> struct hv::JsonFields<Dest> {
//     static constexpr std::string_view kName = "struct Dest";
//     static constexpr auto kFields =
//         std::make_tuple(hv::field("root", &Dest::root), hv::field("kind", &Dest::kind));
//   };
//
// Field types: std::string, bool, std::uint8_t..std::uint64_t, std::int8_t..std::int64_t,
// double, std::vector<X>, std::optional<X>, another record, nlohmann::ordered_json, and an enum
// with EnumTexts (its text; another text fails) or an OpenEnum of one (any text).
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/enum_text.h"
#include "util/result.h"
#include "util/strict_json.h"

namespace hv {

// Specialised per record: kName (as errors name it) and kFields (a tuple of field()s, in order).
template <class T>
struct JsonFields;

template <class Record, class Member>
struct JsonField {
  std::string_view name;
  Member Record::*member;
  bool written_when_unset = true;
};

template <class Record, class Member>
constexpr JsonField<Record, Member> field(std::string_view name, Member Record::*member) {
  return {name, member};
}

// An optional field that is left out of the written object while it holds nothing, so files
// written before the field existed and those written after read alike.
template <class Record, class Member>
constexpr JsonField<Record, std::optional<Member>> field_when_set(
    std::string_view name, std::optional<Member> Record::*member) {
  return {name, member, false};
}

template <class T>
concept JsonRecord = requires {
  { JsonFields<T>::kName } -> std::convertible_to<std::string_view>;
  JsonFields<T>::kFields;
};

// Reads a record from an object (keys matched exactly, unknown keys skipped unread, missing
// keys keep T{}'s values) or from an array (fields in order; a short array leaves the rest at
// T{}'s values, a long one fails). The first wrong value fails the whole record with
// "invalid type: {found}, expected {expected}" or "invalid value: {found}, expected
// {expected}"; {found} never includes a string's content.
template <JsonRecord T>
Result<T, std::string> from_json(const nlohmann::ordered_json& value);

// What from_json<T> reads of a document: parse_strict with it skips the members no field
// of a record names, however deep. T is a record, a list or optional of one, or a field type.
template <class T>
const JsonShape& json_shape();

// parse_strict with T's shape, then from_json.
template <JsonRecord T>
Result<T, std::string> from_json_text(std::string_view text);

// An object with one member per field, in field order; nullopt is written as null, or left
// out for a field_when_set.
template <JsonRecord T>
nlohmann::ordered_json to_json(const T& record);

namespace json_detail {

using Json = nlohmann::ordered_json;
using Status = Result<void, std::string>;

// What a value is, as error texts name it: "null", "integer", "string", "map", ...
std::string describe(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);
std::string invalid_value(const Json& value, std::string_view expected);

// An integer within [0, max] or [min, max]; anything else fails naming `expected`.
Result<std::uint64_t, std::string> read_unsigned(const Json& value, std::uint64_t max,
                                                 std::string_view expected);
Result<std::int64_t, std::string> read_signed(const Json& value, std::int64_t min, std::int64_t max,
                                              std::string_view expected);

template <class>
inline constexpr bool kAlwaysFalse = false;

template <class T, class... U>
concept OneOf = (std::is_same_v<T, U> || ...);

template <class T>
concept UnsignedField = OneOf<T, std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t>;
template <class T>
concept SignedField = OneOf<T, std::int8_t, std::int16_t, std::int32_t, std::int64_t>;
template <class T>
concept ScalarField =
    UnsignedField<T> || SignedField<T> || OneOf<T, std::string, bool, double, Json>;

template <class T>
inline constexpr bool kIsVector = false;
template <class T>
inline constexpr bool kIsVector<std::vector<T>> = true;
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsOpenEnum = false;
template <class E>
inline constexpr bool kIsOpenEnum<OpenEnum<E>> = true;

template <class I>
constexpr std::string_view integer_name() {
  constexpr bool kSigned = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1:
      return kSigned ? "i8" : "u8";
    case 2:
      return kSigned ? "i16" : "u16";
    case 4:
      return kSigned ? "i32" : "u32";
    default:
      return kSigned ? "i64" : "u64";
  }
}

template <class Fields>
constexpr bool names_unique(const Fields& fields) {
  return std::apply(
      [](const auto&... f) {
        const std::array<std::string_view, sizeof...(f)> names{f.name...};
        for (std::size_t i = 0; i < names.size(); ++i) {
          for (std::size_t j = i + 1; j < names.size(); ++j) {
            if (names[i] == names[j]) return false;
          }
        }
        return true;
      },
      fields);
}

template <class M>
Status read_value(const Json& value, M& out) {
  if constexpr (std::is_same_v<M, Json>) {
    out = value;
  } else if constexpr (kIsOptional<M>) {
    if (value.is_null()) {
      out.reset();
      return {};
    }
    typename M::value_type inner{};
    if (Status read = read_value(value, inner); !read) return read;
    out = std::move(inner);
  } else if constexpr (kIsVector<M>) {
    if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
    M items;
    items.reserve(value.size());
    for (const Json& element : value) {
      typename M::value_type item{};
      if (Status read = read_value(element, item); !read) return read;
      items.push_back(std::move(item));
    }
    out = std::move(items);
  } else if constexpr (JsonRecord<M>) {
    Result<M, std::string> record = from_json<M>(value);
    if (!record) return fail(std::move(record).error());
    out = std::move(record).value();
  } else if constexpr (std::is_same_v<M, std::string>) {
    if (!value.is_string()) return fail(invalid_type(value, "a string"));
    out = value.get_ref<const std::string&>();
  } else if constexpr (kIsOpenEnum<M>) {
    if (!value.is_string()) return fail(invalid_type(value, "a string"));
    out = M::from_text(value.get_ref<const std::string&>());
  } else if constexpr (TextEnum<M>) {
    if (!value.is_string()) return fail(invalid_type(value, "a string"));
    std::optional<M> named = enum_named<M>(value.get_ref<const std::string&>());
    if (!named) return fail(invalid_value(value, "a known kind"));
    out = *named;
  } else if constexpr (std::is_same_v<M, bool>) {
    if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
    out = value.get<bool>();
  } else if constexpr (std::is_same_v<M, double>) {
    if (!value.is_number()) return fail(invalid_type(value, "f64"));
    out = value.get<double>();
  } else if constexpr (UnsignedField<M>) {
    auto n = read_unsigned(value, std::numeric_limits<M>::max(), integer_name<M>());
    if (!n) return fail(std::move(n).error());
    out = static_cast<M>(*n);
  } else if constexpr (SignedField<M>) {
    auto n = read_signed(value, std::numeric_limits<M>::min(), std::numeric_limits<M>::max(),
                         integer_name<M>());
    if (!n) return fail(std::move(n).error());
    out = static_cast<M>(*n);
  } else {
    static_assert(kAlwaysFalse<M>, "no JSON rule for this field type");
  }
  return {};
}

template <class T>
Status read_by_name(T& record, std::string_view key, const Json& value) {
  Status status;
  std::apply(
      [&](const auto&... f) {
        // Stops at the first field with this name; a key no field has is never read.
        static_cast<void>(
            ((key == f.name && (status = read_value(value, record.*(f.member)), true)) || ...));
      },
      JsonFields<T>::kFields);
  return status;
}

template <class T, std::size_t... I>
Status read_by_position(T& record, const Json::array_t& elements, std::index_sequence<I...>) {
  const auto& fields = JsonFields<T>::kFields;
  Status status;
  // Stops at the end of the array or at the first failure, whichever comes first.
  static_cast<void>(((I < elements.size() &&
                      (status = read_value(elements[I], record.*(std::get<I>(fields).member)),
                       status.has_value())) &&
                     ...));
  return status;
}

// A record's members are those its fields name; by position, its fields in order.
template <JsonRecord T>
class RecordShape final : public JsonShape {
 public:
  const JsonShape* member(std::string_view key) const override {
    const JsonShape* found = nullptr;
    std::apply(
        [&](const auto&... f) {
          static_cast<void>(((key == f.name && (found = &field_shape(f), true)) || ...));
        },
        JsonFields<T>::kFields);
    return found;
  }
  const JsonShape* element(std::size_t index) const override {
    // An element past the last field fails the record anyway; it is kept to be refused.
    const JsonShape* found = &keep_all_shape();
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          static_cast<void>(((i++ == index && (found = &field_shape(f), true)) || ...));
        },
        JsonFields<T>::kFields);
    return found;
  }

 private:
  template <class M>
  static const JsonShape& field_shape(const JsonField<T, M>& /*field*/) {
    return json_shape<M>();
  }
};

// Every element has the item's shape. An object in a list's place fails the read anyway.
template <class Item>
class ListShape final : public JsonShape {
 public:
  const JsonShape* member(std::string_view /*key*/) const override { return &keep_all_shape(); }
  const JsonShape* element(std::size_t /*index*/) const override { return &json_shape<Item>(); }
};

template <class M>
Json write_value(const M& value) {
  if constexpr (JsonRecord<M>) {
    return to_json(value);
  } else if constexpr (kIsOptional<M>) {
    return value ? write_value(*value) : Json(nullptr);
  } else if constexpr (kIsOpenEnum<M>) {
    return Json(std::string(value.text()));
  } else if constexpr (TextEnum<M>) {
    return Json(std::string(enum_text(value)));
  } else if constexpr (kIsVector<M>) {
    Json items = Json::array();
    for (const auto& item : value) items.push_back(write_value(item));
    return items;
  } else {
    static_assert(ScalarField<M>, "no JSON rule for this field type");
    return Json(value);
  }
}

}  // namespace json_detail

template <JsonRecord T>
Result<T, std::string> from_json(const nlohmann::ordered_json& value) {
  using json_detail::Status;
  constexpr auto& fields = JsonFields<T>::kFields;
  static_assert(json_detail::names_unique(fields), "two fields share a JSON name");
  T record{};
  if (value.is_object()) {
    for (const auto& [key, member] : value.get_ref<const nlohmann::ordered_json::object_t&>()) {
      if (Status read = json_detail::read_by_name(record, key, member); !read) {
        return fail(std::move(read).error());
      }
    }
    return record;
  }
  if (value.is_array()) {
    constexpr std::size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
    const auto& elements = value.get_ref<const nlohmann::ordered_json::array_t&>();
    Status read =
        json_detail::read_by_position(record, elements, std::make_index_sequence<kCount>());
    if (!read) return fail(std::move(read).error());
    if (elements.size() > kCount) {
      return fail("invalid length " + std::to_string(elements.size()) +
                  ", expected fewer elements in array");
    }
    return record;
  }
  return fail(json_detail::invalid_type(value, JsonFields<T>::kName));
}

template <class T>
const JsonShape& json_shape() {
  if constexpr (JsonRecord<T>) {
    static const json_detail::RecordShape<T> kShape;
    return kShape;
  } else if constexpr (json_detail::kIsVector<T>) {
    static const json_detail::ListShape<typename T::value_type> kShape;
    return kShape;
  } else if constexpr (json_detail::kIsOptional<T>) {
    return json_shape<typename T::value_type>();
  } else {
    return keep_all_shape();
  }
}

template <JsonRecord T>
Result<T, std::string> from_json_text(std::string_view text) {
  Result<nlohmann::ordered_json, std::string> parsed = parse_strict(text, json_shape<T>());
  if (!parsed) return fail(std::move(parsed).error());
  return from_json<T>(*parsed);
}

template <JsonRecord T>
nlohmann::ordered_json to_json(const T& record) {
  constexpr auto& fields = JsonFields<T>::kFields;
  static_assert(json_detail::names_unique(fields), "two fields share a JSON name");
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  std::apply(
      [&](const auto&... f) {
        auto write = [&](const auto& one) {
          const auto& value = record.*(one.member);
          if constexpr (json_detail::kIsOptional<std::remove_cvref_t<decltype(value)>>) {
            if (!value && !one.written_when_unset) return;
          }
          out.emplace(std::string(one.name), json_detail::write_value(value));
        };
        (write(f), ...);
      },
      fields);
  return out;
}

}  // namespace hv
