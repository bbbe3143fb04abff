// The form in which the file search compares texts: names as the user sees them, without regard
// to case or accents. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace hv {

// A name as the user sees it: each character that a host name cannot carry into a Windows name
// and so is stored as U+F000 plus the character ("?", ":", "*", "\"", "<", ">", "|", "\", control
// characters, a final dot or blank) is that character again. Everything else is kept as it is.
std::string shown_name(std::string_view text);

// shown_name with full case folding and without accents (each character decomposed, its
// non-spacing marks dropped, then composed again): "Résumé – Final" and "resume – final" have
// the same form. Invalid UTF-8 becomes U+FFFD. Text that is ASCII once shown takes a fast path
// that does not call ICU.
std::string search_form(std::string_view text);

}  // namespace hv
