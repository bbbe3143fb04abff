#include "platform/host/host_letters.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace hv::platform {
namespace {

// Every letter from D: held by a volume that is not plugged in.
LetterMemory all_held() {
  LetterMemory m;
  for (char l = 'D'; l <= 'Z'; ++l) m["old-" + std::string(1, l)] = l;
  return m;
}

TEST(HostLetters, AVolumeKeepsItsLetterWhateverElseIsPluggedIn) {
  struct Case {
    const char* what;
    LetterMemory remembered;
    std::vector<std::string> present;
    std::string letters;  // one per present volume, '-' for none
    LetterMemory memory;
  };
  const Case cases[] = {
      {"new volumes in order", {}, {"a", "b"}, "DE", {{"a", 'D'}, {"b", 'E'}}},
      {"plugged in the other order",
       {{"a", 'D'}, {"b", 'E'}},
       {"b", "a"},
       "ED",
       {{"a", 'D'}, {"b", 'E'}}},
      {"the second alone keeps its letter",
       {{"a", 'D'}, {"b", 'E'}},
       {"b"},
       "E",
       {{"a", 'D'}, {"b", 'E'}}},
      {"a newcomer never takes an unplugged volume's letter",
       {{"a", 'D'}, {"b", 'E'}},
       {"c", "b"},
       "FE",
       {{"a", 'D'}, {"b", 'E'}, {"c", 'F'}}},
      {"a copied stick gets a letter not remembered", {{"a", 'D'}}, {"a", "a"}, "DE", {{"a", 'D'}}},
      {"volumes not known yet get free letters, not remembered",
       {{"a", 'D'}, {"b", 'E'}},
       {"", "a", ""},
       "FDG",
       {{"a", 'D'}, {"b", 'E'}}},
      {"all letters held: a volume not known yet takes none back",
       all_held(),
       {""},
       "-",
       all_held()},
      {"all letters held: the first unplugged one is taken back",
       all_held(),
       {"new"},
       "D",
       [] {
         auto m = all_held();
         m.erase("old-D");
         m["new"] = 'D';
         return m;
       }()},
  };
  for (const auto& c : cases) {
    auto got = assign_letters(c.remembered, c.present);
    std::string letters;
    for (char l : got.letters) letters += l ? l : '-';
    EXPECT_EQ(letters, c.letters) << c.what;
    EXPECT_EQ(got.memory, c.memory) << c.what;
  }
  // Every letter held by a volume that is plugged in: the newcomer gets none.
  std::vector<std::string> present;
  for (const auto& [id, letter] : all_held()) present.push_back(id);
  present.push_back("new");
  EXPECT_EQ(assign_letters(all_held(), present).letters.back(), 0);
}

TEST(HostLetters, TheKeptVolumesLetterIsNeverTakenBack) {
  auto got = assign_letters(all_held(), {"new", "newer"}, "old-D");
  EXPECT_EQ(got.letters, (std::vector<char>{'E', 'F'}));
  EXPECT_EQ(got.memory.at("old-D"), 'D');
  EXPECT_FALSE(got.memory.contains("old-E"));

  // Only the kept volume's letter is left: the newcomer gets none, the memory stays.
  LetterMemory one{{"stick", 'D'}};
  for (char l = 'E'; l <= 'Z'; ++l) one["here-" + std::string(1, l)] = l;
  std::vector<std::string> present;
  for (const auto& [id, letter] : one) {
    if (id != "stick") present.push_back(id);
  }
  present.push_back("stranger");
  got = assign_letters(one, present, "stick");
  EXPECT_EQ(got.letters.back(), 0);
  EXPECT_EQ(got.memory, one);
}

TEST(HostLetters, TheMemoryIsKeptInAFileReplacedWhole) {
  std::string made = (std::filesystem::temp_directory_path() / "hv-letters-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(made.data()));
  std::filesystem::path dir = made;
  std::string file = (dir / "config" / "Holvanta Backup" / "drive-letters.json").string();
  EXPECT_TRUE(load_letters(file).empty());

  LetterMemory memory = {{"uuid:1234-ABCD", 'E'}, {"label:Stick:8000000", 'D'}};
  ASSERT_TRUE(save_letters(file, memory));
  EXPECT_EQ(load_letters(file), memory);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "config" / "Holvanta Backup"),
                          std::filesystem::directory_iterator{}),
            1);  // no temporary file left behind

  // What a hand edit may leave: the letter C:, a letter given twice, a text that is no letter,
  // a volume with no identity.
  std::ofstream(file) << R"({"volumes": [{"volume": "a", "letter": "E"},
      {"volume": "b", "letter": "E"}, {"volume": "c", "letter": "C"},
      {"volume": "d", "letter": "EF"}, {"volume": "e", "letter": "F"},
      {"volume": "", "letter": "G"}]})";
  EXPECT_EQ(load_letters(file), (LetterMemory{{"a", 'E'}, {"e", 'F'}}));
  std::ofstream(file) << "{not json";
  EXPECT_TRUE(load_letters(file).empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace hv::platform
