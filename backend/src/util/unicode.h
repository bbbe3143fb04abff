// Unicode text helpers. All text is UTF-8 in std::string / std::string_view.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hv {

// Full Unicode lower-casing of the whole text with root-locale rules (no Turkish dotless i),
// including context such as Greek final sigma. Invalid UTF-8 becomes U+FFFD first. Pure ASCII
// text takes a fast path that allocates only the result and does not call ICU.
std::string to_lower(std::string_view s);

// Full Unicode case folding ("Straße" and "STRASSE" both give "strasse", final sigma as
// sigma): two names are the same without regard to case when their foldings are equal.
// Invalid UTF-8 becomes U+FFFD first; pure ASCII text takes the fast path.
std::string fold_case(std::string_view s);

// Full Unicode upper-casing ("ß" -> "SS"); otherwise as to_lower.
std::string to_upper(std::string_view s);

// True when every byte is below 0x80.
bool is_ascii(std::string_view s);

// Lower-cases A-Z only; every other byte is kept as it is.
std::string ascii_lower(std::string_view s);

// Upper-cases a-z only; every other byte is kept as it is.
std::string ascii_upper(std::string_view s);

// True when a and b are equal byte for byte after folding A-Z only.
bool equals_ascii_ci(std::string_view a, std::string_view b);

// Removes characters with the Unicode White_Space property (tab, LF, U+00A0, U+2028, U+3000...)
// from both ends. Invalid bytes are never treated as white space and are kept.
std::string trim_white(std::string_view s);

// As trim_white, at the end only.
std::string trim_white_end(std::string_view s);

// True for well-formed UTF-8 only: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// Replaces each maximal invalid subpart with U+FFFD; valid input comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

// Converts UTF-16 to UTF-8; every unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view s);

// Converts UTF-8 to UTF-16; invalid subparts become U+FFFD as in utf8_lossy.
std::u16string utf8_to_utf16(std::string_view s);

// The number of UTF-16 units utf8_to_utf16(s) would produce.
size_t utf16_length(std::string_view s);

}  // namespace hv
