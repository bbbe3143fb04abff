#include "util/unicode.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <string>
#include <vector>

namespace hv {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(UnicodeCase, LowerAndUpper) {
  struct Case {
    std::string in, lower, upper;
  };
  const std::vector<Case> cases = {
      // ASCII fast path; '@' '[' '`' '{' sit right next to the letter ranges.
      {"Hello, World! @[`{ 09_~", "hello, world! @[`{ 09_~", "HELLO, WORLD! @[`{ 09_~"},
      {"", "", ""},
      {"ÄÖÜ Straße", "äöü straße", "ÄÖÜ STRASSE"},
      // Final sigma only at the end of a word; a lone capital sigma lowers to σ.
      {"ΟΔΟΣ Σ ΟΔΟΣΟ", "οδος σ οδοσο", "ΟΔΟΣ Σ ΟΔΟΣΟ"},
      {"οδος", "οδος", "ΟΔΟΣ"},
      // Root rules: I -> i (not dotless), İ -> i + combining dot above; result grows.
      {"Iİ", "ii\xCC\x87", "Iİ"},
      {"\u0390 \uFB03", "\u0390 \uFB03", "\u0399\u0308\u0301 FFI"},  // grows 2 -> 6 bytes
      // Invalid bytes are repaired before casing.
      {"A\xFFz\xC3", "a" + kFffd + "z" + kFffd, "A" + kFffd + "Z" + kFffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower(c.in), c.lower) << c.in;
    EXPECT_EQ(to_upper(c.in), c.upper) << c.in;
  }
}

TEST(UnicodeCase, IgnoresDefaultLocale) {
  const icu::Locale saved = icu::Locale::getDefault();
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("tr"), status);
  const std::string lower = to_lower("IÖ");
  const std::string upper = to_upper("iö");
  icu::Locale::setDefault(saved, status);
  EXPECT_EQ(lower, "iö");
  EXPECT_EQ(upper, "IÖ");
}

TEST(UnicodeCase, FullFoldingMakesCaseTwinsEqual) {
  struct Pair {
    const char* a;
    const char* b;
  } twins[] = {{"\xC3\x84rger", "\xC3\xA4rger"},  // Ärger, ärger
               {"\xCE\xA3\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1",
                "\xCF\x83\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1"},  // Σοφία, σοφία
               {"Stra\xC3\x9F"
                "e",
                "STRASSE"},  // Straße
               {"IMG.jpg", "img.JPG"}};
  for (const auto& t : twins) EXPECT_EQ(fold_case(t.a), fold_case(t.b)) << t.a;
  EXPECT_NE(fold_case("a"), fold_case("\xC3\xA4"));
}

TEST(UnicodeCase, AsciiOnlyFolding) {
  EXPECT_EQ(ascii_lower("ÄBC-Ö@Z"), "Äbc-Ö@z");
  EXPECT_EQ(ascii_upper("äbc-ö`z{"), "äBC-ö`Z{");
  EXPECT_TRUE(equals_ascii_ci("C:\\Users\\Ann\\README.txt", "c:\\users\\ann\\readme.TXT"));
  EXPECT_TRUE(equals_ascii_ci("", ""));
  EXPECT_FALSE(equals_ascii_ci("Ä", "ä"));
  EXPECT_FALSE(equals_ascii_ci("abc", "abcd"));
  // A fold by OR-ing 0x20 would wrongly match these.
  EXPECT_FALSE(equals_ascii_ci("@[", "`{"));
}

TEST(UnicodeTrim, WhiteSpaceProperty) {
  struct Case {
    std::string in, both, end;
  };
  const std::vector<Case> cases = {
      {"\u00A0\u3000\tabc d\u2028\n", "abc d", "\u00A0\u3000\tabc d"},
      {" \u00A0\u3000\t\r\n\u0085", "", ""},
      {"", "", ""},
      {"x", "x", "x"},
      // A lone A0 byte is invalid, not U+00A0, and is kept.
      {"\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0"},
      {"\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B"},  // zero width space is not White_Space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white(c.in), c.both) << c.in;
    EXPECT_EQ(trim_white_end(c.in), c.end) << c.in;
  }
}

TEST(UnicodeUtf8, Validity) {
  for (const std::string s : {"", "abc", "Zoë", "\xEF\xBF\xBD", "\xF4\x8F\xBF\xBF", "😀"}) {
    EXPECT_TRUE(is_valid_utf8(s)) << s;
  }
  for (const std::string s :
       {"\x80", "\xC0\xAF", "\xC1\xBF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF0\x8F\xBF\xBF",
        "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xE2\x82", "ab\xFF"}) {
    EXPECT_FALSE(is_valid_utf8(s)) << s;
  }
}

TEST(UnicodeUtf8, LossyReplacesMaximalSubparts) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"Zoë 😀", "Zoë 😀"},
      {"a\xE2\x82z", "a" + kFffd + "z"},  // truncated 3-byte sequence: one U+FFFD
      {"a\xF0\x9F\x98", "a" + kFffd},     // truncated at the end
      {"\xC0\xAF", kFffd + kFffd},        // overlong: C0 can never start a sequence
      {"\xE0\x80\xAF", kFffd + kFffd + kFffd},
      {"x\x80y", "x" + kFffd + "y"},            // lone continuation byte
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},  // surrogate: ED allows only 80..9F next
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    // The UTF-16 conversions repair the same way and agree on the length.
    EXPECT_EQ(utf16_to_utf8(utf8_to_utf16(c.in)), c.out) << c.in;
    EXPECT_EQ(utf16_length(c.in), utf8_to_utf16(c.in).size()) << c.in;
  }
}

TEST(UnicodeUtf16, UnpairedSurrogatesBecomeReplacement) {
  struct Case {
    std::u16string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{u'a', char16_t{0xD83D}, u'b'}, "a" + kFffd + "b"},
      {{u'a', char16_t{0xDE00}}, "a" + kFffd},
      {{char16_t{0xD83D}}, kFffd},
      {{char16_t{0xDE00}, char16_t{0xD83D}}, kFffd + kFffd},  // reversed pair
      {{char16_t{0xD83D}, char16_t{0xD83D}, char16_t{0xDE00}}, kFffd + "😀"},
      {u"😀ë", "😀ë"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf16_to_utf8(c.in), c.out) << c.out;
}

TEST(UnicodeUtf16, RoundTripsWindowsPath) {
  const std::string path = "C:\\Users\\Zoë\\😀";
  const std::u16string wide = utf8_to_utf16(path);
  EXPECT_EQ(wide, u"C:\\Users\\Zoë\\😀");
  EXPECT_EQ(utf16_length(path), 15u);
  EXPECT_EQ(utf16_to_utf8(wide), path);
}

}  // namespace
}  // namespace hv
