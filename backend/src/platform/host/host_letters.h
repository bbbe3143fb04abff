// Drive letters that belong to a volume, as on Windows: a volume keeps its letter while it is
// unplugged and gets it back when it returns, whatever else was plugged in meanwhile.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hv::platform {

// Volume identity to its drive letter ('D' to 'Z').
using LetterMemory = std::map<std::string, char>;

struct LetterChoice {
  std::vector<char> letters;  // one per present volume, in its order; 0 when none is left
  LetterMemory memory;        // the remembered letters with the new volumes' added
};

// A present volume keeps its remembered letter; a new one, in the order given, takes the first
// letter from D: that no remembered volume holds. Only when every letter is held does a new
// volume take the first letter of an unplugged volume, which then forgets it; never the letter
// of the `kept` volume (the backup place's: its letter is its place). A second present volume
// with an identity already present (a copied stick) gets a free letter that is not remembered.
// So does a volume whose identity is not known yet (""), which takes no letter back either: it
// may be any volume, one with a letter of its own among them. Pure.
LetterChoice assign_letters(const LetterMemory& remembered, const std::vector<std::string>& present,
                            const std::optional<std::string>& kept = std::nullopt);

// The memory kept in `host_file`; empty when the file is missing or unreadable. Letters outside
// D:-Z:, a letter given twice (after the first) and an empty identity are dropped.
LetterMemory load_letters(const std::string& host_file);

// Writes the memory to a temporary file beside `host_file`, flushes it to the disk and renames
// it over the old one, making the folder first. False when any step fails.
bool save_letters(const std::string& host_file, const LetterMemory& memory);

}  // namespace hv::platform
