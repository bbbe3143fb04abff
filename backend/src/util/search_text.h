// The form in which the file search compares texts: names as the user sees them, without regard
// to case or accents. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace hv {

// A name, or a path of names joined with "\", as the user reads it: each name as shown_name
// (util/windows_names.h) gives it, so what the name mapping carries is itself again.
std::string shown_path(std::string_view text);

// shown_path with full case folding and without accents (each character decomposed, its
// non-spacing marks dropped, then composed again): "Résumé – Final" and "resume – final" have
// the same form. Invalid UTF-8 becomes U+FFFD. Text that is ASCII once shown takes a fast path
// that does not call ICU.
std::string search_form(std::string_view text);

}  // namespace hv
