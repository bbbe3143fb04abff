// Property lists: the value model, the readers (binary "bplist00", XML, plain text) and the XML
// writer. Dictionaries keep their entries in order, duplicate keys included, so a reader of a
// record can refuse a repeated key.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "device_link/bytes.h"
#include "device_link/result.h"

namespace hv::device_link {

// An integer that keeps its sign over the whole signed and unsigned 64-bit range.
struct PlistInteger {
  bool negative = false;
  uint64_t magnitude = 0;

  static PlistInteger of_signed(int64_t v);
  static PlistInteger of_unsigned(uint64_t v) { return {false, v}; }
  std::optional<uint64_t> as_unsigned() const;
  std::optional<int64_t> as_signed() const;
  bool operator==(const PlistInteger&) const = default;
};

struct PlistDate {
  double seconds_since_2001 = 0;
  bool operator==(const PlistDate&) const = default;
};

struct PlistUid {
  uint64_t value = 0;
  bool operator==(const PlistUid&) const = default;
};

class PlistValue;
using PlistArray = std::vector<PlistValue>;
using PlistDict = std::vector<std::pair<std::string, PlistValue>>;

class PlistValue {
 public:
  using Variant = std::variant<std::string, PlistInteger, double, bool, SecureBytes, PlistDate,
                               PlistUid, PlistArray, PlistDict>;

  PlistValue() : v_(std::string()) {}
  template <class T, class = std::enable_if_t<std::is_constructible_v<Variant, T&&> &&
                                              !std::is_same_v<std::decay_t<T>, PlistValue>>>
  PlistValue(T&& v) : v_(std::forward<T>(v)) {}
  PlistValue(const char* s) : v_(std::string(s)) {}

  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&v_);
  }
  const Variant& variant() const { return v_; }
  bool operator==(const PlistValue&) const = default;

 private:
  Variant v_;
};

// The first entry with this key, or nullptr.
const PlistValue* dict_find(const PlistDict& dict, std::string_view key);

inline PlistValue plist_int(int64_t v) { return PlistInteger::of_signed(v); }

// Reads any form: binary when the bytes start with "bplist00", XML when they start (after
// white space) like an XML document, else the plain-text form. Errors are Plist.
Result<PlistValue> read_plist(std::span<const uint8_t> bytes);
Result<PlistValue> read_binary_plist(std::span<const uint8_t> bytes);
Result<PlistValue> read_xml_plist(std::span<const uint8_t> bytes);
Result<PlistValue> read_text_plist(std::span<const uint8_t> bytes);

// The XML form with its declaration and document type.
Result<std::string> write_xml_plist(const PlistValue& value);

// Nesting deeper than this is refused by every reader.
inline constexpr int kMaxPlistDepth = 256;

}  // namespace hv::device_link
