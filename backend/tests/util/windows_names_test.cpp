#include "util/windows_names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "util/unicode.h"

namespace hv {
namespace {

// U+F000 + an ASCII character, and U+F100 + a byte, in UTF-8.
std::string mapped(char c) {
  char32_t cp = 0xF000 + static_cast<unsigned char>(c);
  return {'\xEF', static_cast<char>(0x80 | (cp >> 6 & 0x3F)),
          static_cast<char>(0x80 | (cp & 0x3F))};
}
std::string byte(unsigned char b) {
  char32_t cp = 0xF100 + b;
  return {'\xEF', static_cast<char>(0x80 | (cp >> 6 & 0x3F)),
          static_cast<char>(0x80 | (cp & 0x3F))};
}
std::string bytes(std::string_view s) {
  std::string out;
  for (char c : s) out += byte(static_cast<unsigned char>(c));
  return out;
}

const std::string kFffd = "\xEF\xBF\xBD";
const std::string kLiteralColon = "\xEF\x80\xBA";  // U+F03A, the mapped ":"
const std::string kLiteralN = "\xEF\x81\xAE";      // U+F06E, the mapped "n"

struct Case {
  std::string host, windows, shown;
};

// Linux names, their Windows forms, and what the user reads.
const std::vector<Case>& linux_cases() {
  static const std::vector<Case> cases = {
      {"plain.txt", "plain.txt", "plain.txt"},
      {"caf\xC3\xA9 \xF0\x9F\x93\xB7", "caf\xC3\xA9 \xF0\x9F\x93\xB7",
       "caf\xC3\xA9 \xF0\x9F\x93\xB7"},
      // Characters Windows refuses, and a final dot or space.
      {"c:d",
       "c\xEF\x80\xBA"
       "d",
       "c:d"},
      {"report\\2023.txt", "report" + mapped('\\') + "2023.txt", "report\\2023.txt"},
      {"..\\..\\x", ".." + mapped('\\') + ".." + mapped('\\') + "x", "..\\..\\x"},
      {"\"<>|*?", mapped('"') + mapped('<') + mapped('>') + mapped('|') + mapped('*') + mapped('?'),
       "\"<>|*?"},
      {"tab\there\x01", "tab" + mapped('\t') + "here" + mapped('\x01'), "tab\there\x01"},
      {"trailing.", "trailing" + mapped('.'), "trailing."},
      {"trailing ", "trailing" + mapped(' '), "trailing "},
      {"...", ".." + mapped('.'), "..."},
      {" .lead", " .lead", " .lead"},
      // Bytes that are no UTF-8, each on its own.
      {"caf\xE9.txt", "caf\xEF\x87\xA9.txt", "caf" + kFffd + ".txt"},
      {"\xFF", "\xEF\x87\xBF", kFffd},
      {"\xFE", byte(0xFE), kFffd},
      {"\xC0\xAF", bytes("\xC0\xAF"), kFffd + kFffd},                  // overlong "/"
      {"\xED\xA0\x80", bytes("\xED\xA0\x80"), kFffd + kFffd + kFffd},  // lone surrogate
      {"\xF4\x90\x80\x80", bytes("\xF4\x90\x80\x80"), kFffd + kFffd + kFffd + kFffd},
      {"cut\xE2\x82", "cut" + bytes("\xE2\x82"), "cut" + kFffd},
      {"\x80:", byte(0x80) + mapped(':'), kFffd + ":"},
      // Private-use characters the name itself holds: carried as their bytes where they would
      // read as another character, kept where they would not.
      {"a" + kLiteralColon + "b.txt", "a" + bytes(kLiteralColon) + "b.txt",
       "a" + kLiteralColon + "b.txt"},
      {"x" + byte(0xFF), "x" + bytes(byte(0xFF)), "x" + byte(0xFF)},
      {"dot" + mapped('.'), "dot" + bytes(mapped('.')), "dot" + mapped('.')},
      {mapped('.') + "mid", bytes(mapped('.')) + "mid", mapped('.') + "mid"},
      {mapped('\0') + "x" + mapped('A') + mapped('/'),
       mapped('\0') + "x" + mapped('A') + mapped('/'),
       mapped('\0') + "x" + mapped('A') + mapped('/')},
      {byte(0x7F) + "\xEF\x82\x80", byte(0x7F) + "\xEF\x82\x80", byte(0x7F) + "\xEF\x82\x80"},
      // Stems Windows keeps for devices, in any case and with any extension.
      {"con.txt", "co" + mapped('n') + ".txt", "con.txt"},
      {"aux", "au" + mapped('x'), "aux"},
      {"nul.md", "nu" + mapped('l') + ".md", "nul.md"},
      {"Com1.log", "Com" + mapped('1') + ".log", "Com1.log"},
      {"PRN", "PR" + mapped('N'), "PRN"},
      {"lPt9.tar.gz", "lPt" + mapped('9') + ".tar.gz", "lPt9.tar.gz"},
      {"con.", "co" + mapped('n') + mapped('.'), "con."},
      {"aux..", "au" + mapped('x') + "." + mapped('.'), "aux.."},
      {"nul.a:b", "nu" + mapped('l') + ".a" + mapped(':') + "b", "nul.a:b"},
      // Names that only look like them.
      {"console.txt", "console.txt", "console.txt"},
      {"com10", "com10", "com10"},
      {"com0", "com0", "com0"},
      {"lpt", "lpt", "lpt"},
      {"xcon", "xcon", "xcon"},
      {".con", ".con", ".con"},
      {"con-1.txt", "con-1.txt", "con-1.txt"},
      {"con ", "con" + mapped(' '), "con "},
      {"aux.", "au" + mapped('x') + mapped('.'), "aux."},
      // A name holding the mapped form of a device stem's last character.
      {"co" + kLiteralN + ".txt", "co" + bytes(kLiteralN) + ".txt", "co" + kLiteralN + ".txt"},
      {"co" + kLiteralN, "co" + bytes(kLiteralN), "co" + kLiteralN},
      {"co" + kLiteralN + mapped('.'), "co" + kLiteralN + bytes(mapped('.')),
       "co" + kLiteralN + mapped('.')},
      {"COM" + mapped('1') + ".log", "COM" + bytes(mapped('1')) + ".log",
       "COM" + mapped('1') + ".log"},
      {"x" + kLiteralN, "x" + kLiteralN, "x" + kLiteralN},
      {"co" + kLiteralN + "x", "co" + kLiteralN + "x", "co" + kLiteralN + "x"},
  };
  return cases;
}

TEST(WindowsNames, LinuxNamesMapToWindowsFormsAndBackByteForByte) {
  for (const Case& c : linux_cases()) {
    SCOPED_TRACE(testing::PrintToString(c.host));
    EXPECT_EQ(windows_name(c.host), c.windows);
    EXPECT_EQ(host_name(c.windows), c.host);
    EXPECT_EQ(shown_name(c.windows), c.shown);
    // A Windows form is text Windows holds as it is, one name, and kept so on a drive made
    // for Windows.
    EXPECT_TRUE(is_valid_utf8(c.windows));
    EXPECT_EQ(c.windows.find('\\'), std::string::npos);
    EXPECT_EQ(windows_drive_name(c.windows), c.windows);
  }
}

TEST(WindowsNames, NoTwoLinuxNamesShareAWindowsForm) {
  // Every one-byte name, every two-byte name of bytes that matter to the mapping, and the
  // names above with each of those bytes put before, inside and after them.
  const std::string parts[] = {
      "a",           "n",       "N",         "1",        ".",        " ",    ":",    "\x01",
      "\x7F",        "\x80",    "\xAE",      "\xC3",     "\xE9",     "\xEF", "\xFF", "\xC3\xA9",
      kLiteralColon, kLiteralN, mapped('.'), byte(0xFF), "\xEF\x81", "co",   "CO"};
  std::set<std::string> names;
  for (int b = 1; b < 256; ++b) {
    if (b != '/') names.insert(std::string(1, static_cast<char>(b)));
  }
  for (const auto& x : parts) {
    for (const auto& y : parts) names.insert(x + y);
    for (const Case& c : linux_cases()) {
      names.insert(x + c.host);
      names.insert(c.host + x);
      names.insert(c.host.substr(0, 2) + x + c.host.substr(std::min<size_t>(2, c.host.size())));
    }
  }
  std::set<std::string> forms;
  for (const std::string& name : names) {
    std::string form = windows_name(name);
    ASSERT_EQ(host_name(form), name) << testing::PrintToString(name);
    ASSERT_TRUE(is_valid_utf8(form)) << testing::PrintToString(name);
    ASSERT_EQ(windows_drive_name(form), form) << testing::PrintToString(name);
    forms.insert(form);
  }
  EXPECT_EQ(forms.size(), names.size());
}

TEST(WindowsNames, NamesOnADriveMadeForWindowsReadAsTheyAreStored) {
  struct Stored {
    std::string stored, windows, host;
  } cases[] = {
      // What this program stores there: the Windows forms, read back unchanged.
      {"a" + kLiteralColon + "b", "a" + kLiteralColon + "b", "a:b"},
      {"co" + kLiteralN + ".txt", "co" + kLiteralN + ".txt", "con.txt"},
      {"caf" + byte(0xE9), "caf" + byte(0xE9), "caf\xE9"},
      {"x" + kLiteralN, "x" + kLiteralN, "x" + kLiteralN},
      // Names put there as they are (by another program, or a copy made before device stems
      // were mapped): read as the Windows name they stand for.
      {"con.txt", "co" + mapped('n') + ".txt", "con.txt"},
      {"a:b", "a" + kLiteralColon + "b", "a:b"},
      {"x.", "x" + mapped('.'), "x."},
      {"x ", "x" + mapped(' '), "x "},
      {"Lpt3", "Lpt" + mapped('3'), "Lpt3"},
      {"con1", "con1", "con1"},
      {"bad\xFF", "bad" + byte(0xFF), "bad\xFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.stored));
    EXPECT_EQ(windows_drive_name(c.stored), c.windows);
    EXPECT_EQ(windows_drive_name(c.windows), c.windows);
    EXPECT_EQ(host_name(c.windows), c.host);
  }
}

}  // namespace
}  // namespace hv
