#include "util/search_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hv {
namespace {

TEST(SearchText, ShownPathUndoesTheNameMappingInEachName) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"What\uF03F", "What?"},
      {"Meeting 10\uF03A30.txt", "Meeting 10:30.txt"},
      {"dot\uF02E", "dot."},
      {"a\uF05Cb\uF07Cc\uF02A\uF022\uF03C\uF03E\uF001\uF01F\uF020", "a\\b|c*\"<>\x01\x1F "},
      // Each name of a path on its own: a final dot ends its name, a device name its stem.
      {"Notes\uF02E\\co\uF06E.txt\\x", "Notes.\\con.txt\\x"},
      // A byte that is no text shows as U+FFFD; private-use characters that carry nothing stay.
      {"caf\uF1E9.txt", "caf\uFFFD.txt"},
      {"\uF000\uF041\uF021\uF080", "\uF000\uF041\uF021\uF080"},
      {"Résumé", "Résumé"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(shown_path(c.in), c.out) << c.in;
}

TEST(SearchText, FormIgnoresCaseAccentsAndTheCarriedForm) {
  struct Case {
    std::string in, form;
  };
  const std::vector<Case> cases = {
      {"Meeting 10:30.TXT", "meeting 10:30.txt"},
      {"Meeting 10\uF03A30.txt", "meeting 10:30.txt"},
      {"What\uF03F", "what?"},
      {"Résumé – final.odt", "resume – final.odt"},
      // Decomposed input (as typed on some systems) gives the same form.
      {"Re\u0301sume\u0301", "resume"},
      {"ÅNGSTRÖM Ça Ñ", "angstrom ca n"},
      {"Straße", "strasse"},
      {"ΟΔΟΣ Άρης", "οδοσ αρησ"},
      // Folded first: the iota subscript is a mark, but folds to a letter that stays.
      {"\u1FB3", "\u03B1\u03B9"},
      // Hangul syllables decompose into letters, not marks, and come back composed.
      {"한국", "한국"},
      {"Ærø", "ærø"},
      {"a\xFF", "a\uFFFD"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(search_form(c.in), c.form) << c.in;
}

}  // namespace
}  // namespace hv
