#include "util/search_text.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "util/unicode.h"
#include "util/windows_names.h"

namespace hv {
namespace {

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

std::string shown_path(std::string_view text) {
  // Every carried form starts with EF (U+F000 and up): text without one shows as it is.
  if (text.find('\xEF') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t start = 0;;) {
    size_t end = std::min(text.find('\\', start), text.size());
    out += shown_name(text.substr(start, end - start));
    if (end == text.size()) return out;
    out += '\\';
    start = end + 1;
  }
}

std::string search_form(std::string_view text) {
  std::string shown = shown_path(text);
  if (is_ascii(shown)) return ascii_lower(shown);
  // Folded first: a mark may fold to a letter (the iota subscript to iota), which then stays.
  std::string folded = fold_case(shown);
  if (is_ascii(folded)) return folded;
  return without_marks(folded);
}

}  // namespace hv
