/*
 * Walks UTF-8 text with ICU's macros, which advance the index themselves, to count characters or
 * cut out words.
 */
#include "places/text_parts.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace hv {

size_t char_count(std::string_view s) {
  size_t n = 0;
  int32_t length = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < length; ++n) U8_FWD_1(s.data(), i, length);
  return n;
}

std::vector<std::string> split_white(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  int32_t length = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < length;) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s.data(), i, length, c);
    // U8_NEXT gives a negative value for malformed bytes; these count as part of a word and are
    // copied unchanged.
    if (c >= 0 && u_isUWhiteSpace(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(s.substr(start, i - start));
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace hv
