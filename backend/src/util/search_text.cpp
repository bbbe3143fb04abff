#include "util/search_text.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "util/unicode.h"

namespace hv {
namespace {

// The characters host names carry as U+F000 + c: those Windows refuses in a name, and a dot or
// blank that ends one. The page's words undo the same set.
bool is_carried(unsigned char c) {
  switch (c) {
    case '\\':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
    case '.':
    case ' ':
      return true;
    default:
      return c > 0 && c < 0x20;
  }
}

// U+F000..U+F07F are EF 80 80..EF 81 BF in UTF-8: the character carried at s[i], or 0.
unsigned char carried_at(std::string_view s, size_t i) {
  if (i + 3 > s.size() || static_cast<unsigned char>(s[i]) != 0xEF) return 0;
  auto b1 = static_cast<unsigned char>(s[i + 1]), b2 = static_cast<unsigned char>(s[i + 2]);
  if ((b1 != 0x80 && b1 != 0x81) || (b2 & 0xC0) != 0x80) return 0;
  auto c = static_cast<unsigned char>(((b1 & 0x01) << 6) | (b2 & 0x3F));
  return is_carried(c) ? c : 0;
}

// Hangul syllables decompose into letters, never marks, so they are kept whole.
bool is_hangul_syllable(UChar32 c) { return c >= 0xAC00 && c <= 0xD7A3; }

// The text decomposed (NFD) without its non-spacing marks (accents, and the like in other
// scripts), composed again (NFC) where what is left could compose, as jamo or two-part vowels
// do. Each character's decomposition is looked up on its own, so that the common text with a
// few accented letters never goes through a whole normalization. Valid UTF-8 in and out.
std::string without_marks(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return text;
  std::string bare;
  bare.reserve(text.size());
  bool may_compose = false;
  auto keep = [&](UChar32 c) {
    if (u_charType(c) == U_NON_SPACING_MARK) return;
    may_compose |= !nfc->hasBoundaryBefore(c);
    char bytes[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(bytes, n, c);
    bare.append(bytes, static_cast<size_t>(n));
  };
  icu::UnicodeString parts;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) c = 0xFFFD;
    if (c < 0x80) {
      bare += static_cast<char>(c);
    } else if (!is_hangul_syllable(c) && nfd->getDecomposition(c, parts)) {
      for (int32_t k = 0; k < parts.length(); k += U16_LENGTH(parts.char32At(k))) {
        keep(parts.char32At(k));
      }
    } else {
      keep(c);
    }
  }
  if (!may_compose) return bare;
  std::string composed;
  icu::StringByteSink<std::string> sink(&composed, static_cast<int32_t>(bare.size()));
  nfc->normalizeUTF8(0, bare, sink, nullptr, status);
  // Only an allocation failure inside ICU gets here; the text is then left decomposed.
  return U_FAILURE(status) ? bare : composed;
}

}  // namespace

std::string shown_name(std::string_view text) {
  if (text.find('\xEF') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (unsigned char c = carried_at(text, i)) {
      out += static_cast<char>(c);
      i += 3;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string search_form(std::string_view text) {
  std::string shown = shown_name(text);
  if (is_ascii(shown)) return ascii_lower(shown);
  // Folded first: a mark may fold to a letter (the iota subscript to iota), which then stays.
  std::string folded = fold_case(shown);
  if (is_ascii(folded)) return folded;
  return without_marks(folded);
}

}  // namespace hv
