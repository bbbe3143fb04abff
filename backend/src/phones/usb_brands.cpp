/*
 * Tells a phone's maker by cutting vendor and product ids out of device id text and looking them
 * up in fixed tables. usb_phone_brand answers from the two numbers alone, with product ranges for
 * makers whose other devices must not count. phone_brand tries words in the phone's names first,
 * then the vendor id, then the kind, so it has an answer for every phone. Digits that cannot be
 * read become 0, a vendor no table lists, and so end as no match.
 */
#include "phones/usb_brands.h"

#include "platform/devices.h"
#include "util/unicode.h"

namespace hv {

namespace {

// Byte length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
size_t utf8_step(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  // A byte of 0xF8 or more fails the test above and gets 1 here; continuation bytes, 0x80 to 0xBF,
  // reach the last line and also count as one.
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

// The byte offset `count` characters after `from`; npos when the text is shorter.
size_t advance_chars(std::string_view s, size_t from, size_t count) {
  for (; count > 0; --count) {
    if (from >= s.size()) return std::string_view::npos;
    from += utf8_step(static_cast<unsigned char>(s[from]));
  }
  // A sequence cut off at the end of the text can carry `from` past it, which gives npos. Landing
  // exactly on the end is allowed: the text had just enough characters.
  return from <= s.size() ? from : std::string_view::npos;
}

std::optional<uint16_t> hex4(std::string_view s) {
  if (s.size() != 4) return std::nullopt;
  uint16_t v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return std::nullopt;
    // "04e8" runs 0, 4, 78, 1256, which is 0x04E8. Four digits reach 65535 at most, so the value
    // fits in 16 bits.
    v = static_cast<uint16_t>(v * 16 + d);
  }
  return v;
}

// Both ends of the product range belong to it, and 0 to 0xFFFF takes every product. A vendor must
// have a single row, since the lookup stops at the first one that matches.
struct MakerRow {
  uint16_t vendor;
  const char* brand;
  PhoneKind kind;
  uint16_t first_product;
  uint16_t last_product;
};

constexpr MakerRow kMakers[] = {
    {0x04E8, "Samsung", PhoneKind::kAndroid, 0x6850, 0x68FF},
    {0x05AC, "Apple", PhoneKind::kIphone, 0x1290, 0x12AF},
    {0x0BB4, "HTC", PhoneKind::kAndroid, 0, 0xFFFF},
    {0x0FCE, "Sony", PhoneKind::kAndroid, 0, 0xFFFF},
    {0x1004, "LG", PhoneKind::kAndroid, 0, 0xFFFF},
    {0x12D1, "Huawei", PhoneKind::kAndroid, 0, 0xFFFF},
    {0x18D1, "Google", PhoneKind::kAndroid, 0, 0xFFFF},
    {0x19D2, "ZTE", PhoneKind::kAndroid, 0, 0xFFFF},
    {0x1BBB, "TCL", PhoneKind::kAndroid, 0, 0xFFFF},
    {0x22B8, "Motorola", PhoneKind::kAndroid, 0, 0xFFFF},
    {0x22D9, "OPPO", PhoneKind::kAndroid, 0, 0xFFFF},
    {0x2717, "Xiaomi", PhoneKind::kAndroid, 0, 0xFFFF},
    {0x2A70, "OnePlus", PhoneKind::kAndroid, 0, 0xFFFF},
    {0x2D95, "vivo", PhoneKind::kAndroid, 0, 0xFFFF},
    {0x2E04, "Nokia", PhoneKind::kAndroid, 0, 0xFFFF},
};

// Words must be lower-case, as they are sought in lower-cased text. The space after "moto" and
// "lge" keeps them from matching the start of a longer word; a manufacturer of just "LGE" still
// matches, because phone_brand puts a space after it.
struct BrandWord {
  std::string_view word;
  std::string_view brand;
};

// Tried in this order; the first word found wins.
constexpr BrandWord kBrandWords[] = {
    {"apple", "apple"},       {"iphone", "apple"},   {"samsung", "samsung"},
    {"galaxy", "samsung"},    {"pixel", "google"},   {"google", "google"},
    {"motorola", "motorola"}, {"moto ", "motorola"}, {"oneplus", "oneplus"},
    {"xiaomi", "xiaomi"},     {"redmi", "xiaomi"},   {"poco", "xiaomi"},
    {"oppo", "oppo"},         {"realme", "oppo"},    {"vivo", "vivo"},
    {"lg electronics", "lg"}, {"lge ", "lg"},        {"sony", "sony"},
    {"xperia", "sony"},       {"huawei", "huawei"},  {"honor", "huawei"},
    {"nokia", "nokia"},       {"hmd", "nokia"},
};

struct VendorBrand {
  uint16_t vendor;
  std::string_view brand;
};

// HTC, ZTE and TCL phones fall through to "android".
constexpr VendorBrand kVendorBrands[] = {
    {0x05AC, "apple"},  {0x04E8, "samsung"}, {0x0FCE, "sony"},     {0x1004, "lg"},
    {0x12D1, "huawei"}, {0x18D1, "google"},  {0x22B8, "motorola"}, {0x22D9, "oppo"},
    {0x2717, "xiaomi"}, {0x2A70, "oneplus"}, {0x2D95, "vivo"},     {0x2E04, "nokia"},
};

}  // namespace

std::vector<std::string> usb_device_ids() { return platform::devices().usb_device_ids(); }

std::optional<std::string> vid_pid_from_id(std::string_view id) {
  std::string lower = to_lower(id);
  size_t start = lower.find("vid_");
  if (start == std::string::npos) return std::nullopt;
  std::string_view s(lower);
  // In "usb\vid_05ac&pid_12a8" `start` is 4, `amp` 12 and `end` 21. Counting characters rather
  // than bytes keeps the cut from splitting a multi-byte one.
  size_t amp = advance_chars(s, start, 8);
  size_t end = advance_chars(s, start, 17);
  // Must come before the substr calls, which throw when they start at npos.
  if (amp == std::string_view::npos || end == std::string_view::npos) return std::nullopt;
  if (s.substr(amp, 5) != "&pid_") return std::nullopt;
  return std::string(s.substr(start, end - start));
}

UsbIds usb_ids(std::string_view vid_pid) {
  // "vid_" and "pid_" are ASCII; the digits may be any characters.
  auto amp = vid_pid.find("&pid_");
  // With "vid_" in front, "&pid_" cannot begin before offset 4, so `amp - 4` below does not wrap.
  if (!vid_pid.starts_with("vid_") || amp == std::string_view::npos) return {};
  return {hex4(vid_pid.substr(4, amp - 4)).value_or(0), hex4(vid_pid.substr(amp + 5)).value_or(0)};
}

std::optional<UsbPhoneMaker> usb_phone_brand(uint16_t vendor, uint16_t product) {
  for (const auto& row : kMakers) {
    if (row.vendor != vendor) continue;
    // A known vendor with a product outside its range is a final no: for 0x04E8, product 0x6860
    // passes and 0x6800 does not.
    if (product < row.first_product || product > row.last_product) return std::nullopt;
    return UsbPhoneMaker{row.brand, row.kind};
  }
  return std::nullopt;
}

std::string phone_brand(const PluggedPhone& phone) {
  std::string text = to_lower(phone.manufacturer + " " + phone.name + " " + phone.model);
  for (const auto& [word, brand] : kBrandWords) {
    if (text.find(word) != std::string::npos) return std::string(brand);
  }
  auto vid_pid = vid_pid_from_id(phone.id);
  // 0 is in no row below, so a phone without a readable vendor id falls through to its kind.
  uint16_t vendor = vid_pid ? usb_ids(*vid_pid).vendor : 0;
  for (const auto& [v, brand] : kVendorBrands) {
    if (v == vendor) return std::string(brand);
  }
  return phone.kind == PhoneKind::kIphone ? "apple" : "android";
}

}  // namespace hv
