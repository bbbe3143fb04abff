/*
 * Checks how settings become the list of folders to back up, against a temporary PC whose drives,
 * folders and registry each test describes. The settings go first through `picked_folders`, which
 * gives the chosen paths, and then through `backup_sources`, which drops folders lying inside
 * others, adds the Outlook folder where it belongs and gives each source a name of its own in the
 * backup. The tests at the end cover the helpers for extensions, path keys and name sets. The
 * `TempPc` must be built, and its folders made, before the functions are called, since they look
 * at what exists.
 */
#include "sources/backup_sources.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/temp_pc.h"

namespace hv {

// Found by argument lookup, so it lives beside Source.
void PrintTo(const Source& s, std::ostream* os) {
  *os << "{" << s.path << " -> \"" << s.rel << "\"" << (s.ext ? " *." + *s.ext : "") << "}";
}

namespace {

using nlohmann::json;

constexpr char kProfile[] = "C:\\Users\\Ann";
constexpr char kOutlook[] = "C:\\Users\\Ann\\AppData\\Local\\Microsoft\\Outlook";

// Ann's PC with more drives and a share, so folders of one name can come from many places.
json more_drives() {
  return json::parse(R"({
    "drives": [
      {"letter": "C", "host": "C", "kind": "fixed", "label": "Windows"},
      {"letter": "D", "host": "D", "kind": "fixed", "label": "Data"},
      {"letter": "E", "host": "E", "kind": "removable", "label": "Backup"},
      {"letter": "F", "host": "F", "kind": "fixed", "label": "More"},
      {"letter": "G", "host": "G", "kind": "fixed", "label": "Old"},
      {"letter": "X", "host": "X", "kind": "removable", "label": "Stick"}
    ],
    "shares": [{"root": "\\\\nas\\media", "host": "nas"}]
  })");
}

Settings pick(std::vector<std::string> picked, std::vector<std::string> extra = {}) {
  Settings s;
  s.mode = "pick";
  s.picked = std::move(picked);
  s.extra = std::move(extra);
  return s;
}

Settings whole(std::vector<std::string> extra = {}) {
  Settings s;
  s.mode = "all";
  s.extra = std::move(extra);
  return s;
}

// Keeps the order of the sources, so comparing names also checks which source came first.
std::vector<std::string> rels(const std::vector<Source>& sources) {
  std::vector<std::string> out;
  for (const auto& s : sources) out.push_back(s.rel);
  return out;
}

TEST(BackupSources, WholeUserFolderWithDocumentsMovedToAnotherDrive) {
  // The registry moves Documents to `D:`, outside the user folder, so it has to become a source of
  // its own.
  json patch = more_drives();
  patch["registry"] = {
      {"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\"
       "User Shell Folders\\Personal",
       "D:\\Documents"}};
  testing::TempPc pc(patch);
  pc.mkdir("D:\\Documents");

  // Known folders that do not exist are taken untested; they lie in the user folder anyway.
  EXPECT_EQ(picked_folders(whole()), (std::vector<std::string>{kProfile, "D:\\Documents"}));
  // The user folder still holds a Documents entry, which lies at the top of the backup.
  std::vector<Source> want = {{kProfile, "", std::nullopt},
                              {"D:\\Documents", "Documents (from D drive)", std::nullopt}};
  EXPECT_EQ(backup_sources(whole()), want);

  // With the old entry gone from the user folder, nothing else claims the name at the top of the
  // backup, and the suffix goes.
  ASSERT_TRUE(pc.machine().remove_dir("C:\\Users\\Ann\\Documents"));
  want[1].rel = "Documents";
  EXPECT_EQ(backup_sources(whole()), want);
}

TEST(BackupSources, PickedNamesAreKnownFoldersOrFoldersOfTheUserFolder) {
  testing::TempPc pc(more_drives());
  pc.mkdir("C:\\Users\\Ann\\Projects");
  // This folder exists, so `C:\Windows` in the list below is refused for its form and not because
  // it is missing.
  pc.mkdir("C:\\Windows");
  // `documents` matches in any case and yields the folder's real path. The accepted folders keep
  // the order in which they were picked.
  Settings s = pick({"documents", "Music", "Projects", "Missing", "", ".", "..", "..\\Ann",
                     "Projects\\..\\..", "C:\\Windows", "C:", "Desktop"});

  // Music is a known folder but does not exist; the rest are not one plain folder name.
  EXPECT_EQ(picked_folders(s),
            (std::vector<std::string>{"C:\\Users\\Ann\\Documents", "C:\\Users\\Ann\\Projects",
                                      "C:\\Users\\Ann\\Desktop"}));
  EXPECT_EQ(rels(backup_sources(s)),
            (std::vector<std::string>{"Documents", "Projects", "Desktop"}));
}

TEST(BackupSources, UserFolderAmongExtrasComesFirstAndSwallowsWhatItHolds) {
  testing::TempPc pc(more_drives());
  pc.mkdir("E:\\Stuff");
  // The second extra is the user folder in another spelling. `picked_folders` returns it as
  // written and leaves out Documents and Desktop, which lie inside it; `backup_sources` then moves
  // it to the front with an empty name.
  Settings s = pick({"Documents", "Desktop"}, {"E:\\Stuff", "c:\\users\\ann\\"});

  EXPECT_EQ(picked_folders(s), (std::vector<std::string>{"E:\\Stuff", "c:\\users\\ann\\"}));
  std::vector<Source> want = {{kProfile, "", std::nullopt}, {"E:\\Stuff", "Stuff", std::nullopt}};
  EXPECT_EQ(backup_sources(s), want);
}

// `what` also becomes the test's name suffix, so it must be unique and hold only letters, digits
// and underscores.
struct NamingCase {
  const char* what;
  std::vector<std::string> extra;
  std::vector<std::string> want;
};

void PrintTo(const NamingCase& c, std::ostream* os) { *os << c.what; }

class SourceNames : public ::testing::TestWithParam<NamingCase> {};

TEST_P(SourceNames, AreUniqueAndSayWhereTheyCameFrom) {
  testing::TempPc pc(more_drives());
  // The folders must exist first, because a missing extra gets no source.
  for (const auto& e : GetParam().extra) pc.mkdir(e);
  auto sources = backup_sources(pick({}, GetParam().extra));
  EXPECT_EQ(rels(sources), GetParam().want);
  // The same settings on the same PC name everything the same way again.
  EXPECT_EQ(backup_sources(pick({}, GetParam().extra)), sources);
}

// Names collide without regard to case, but each keeps its own spelling: `G:\photos` after
// `E:\Photos` becomes `photos (from G drive)`. If the drive suffix is taken too, a count follows,
// so the third Photos folder from `F:` ends in `(3)`. Phones and Older Copies count as taken from
// the start, though no other source has them. Nesting goes by whole path parts: `E:\Photos`
// swallows `E:\Photos\2024`, even listed after it, but not `E:\Photos2`.
INSTANTIATE_TEST_SUITE_P(
    Extras, SourceNames,
    ::testing::Values(
        NamingCase{
            "same_name_on_other_drives_and_network",
            {"E:\\Photos", "F:\\Photos", "G:\\photos", "\\\\nas\\media\\Photos"},
            {"Photos", "Photos (from F drive)", "photos (from G drive)", "Photos (from network)"}},
        NamingCase{"counted_when_the_drive_name_is_taken",
                   {"E:\\Photos", "F:\\Photos", "F:\\Old\\Photos", "F:\\New\\PHOTOS"},
                   {"Photos", "Photos (from F drive)", "Photos (from F drive) (2)",
                    "PHOTOS (from F drive) (3)"}},
        NamingCase{"names_of_the_backup_folders_own_folders",
                   {"X:\\Phones", "X:\\Older Copies"},
                   {"Phones (from X drive)", "Older Copies (from X drive)"}},
        NamingCase{"drive_root", {"E:\\"}, {"E drive"}},
        NamingCase{"share_root", {"\\\\nas\\media"}, {"network"}},
        NamingCase{"one_folder_written_twice", {"E:\\Photos", "e:\\photos\\"}, {"Photos"}},
        NamingCase{"nested_folders",
                   {"E:\\Photos\\2024", "E:\\Photos", "E:\\Photos2"},
                   {"Photos", "Photos2"}}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(BackupSources, MissingExtraFolderIsLeftOut) {
  testing::TempPc pc(more_drives());
  pc.mkdir("E:\\Here");
  EXPECT_EQ(rels(backup_sources(pick({}, {"E:\\Gone", "E:\\Here", "Here"}))),
            (std::vector<std::string>{"Here"}));
}

class Outlook : public ::testing::Test {
 protected:
  // The upper-case extension shows that the search for a data file ignores case.
  Outlook() : pc_(more_drives()) { pc_.write(std::string(kOutlook) + "\\Ann.PST", "pst"); }
  testing::TempPc pc_;
};

TEST_F(Outlook, ComesLastWithDocumentsOrTheWholeUserFolder) {
  Source outlook{kOutlook, "Outlook email", "pst"};
  EXPECT_EQ(outlook_data_folder(), kOutlook);
  EXPECT_EQ(backup_sources(pick({"DOCUMENTS", "Desktop"})).back(), outlook);
  EXPECT_EQ(backup_sources(whole()).back(), outlook);
  // Desktop alone does not bring the Outlook folder along, though its data file exists.
  EXPECT_EQ(rels(backup_sources(pick({"Desktop"}))), (std::vector<std::string>{"Desktop"}));
}

TEST_F(Outlook, NameIsMadeUniqueLikeAnyOther) {
  // The extra folder takes the name first, differing only in case, so the Outlook source gets its
  // drive as a suffix.
  pc_.mkdir("E:\\Outlook Email");
  EXPECT_EQ(
      rels(backup_sources(pick({"Documents"}, {"E:\\Outlook Email"}))),
      (std::vector<std::string>{"Documents", "Outlook Email", "Outlook email (from C drive)"}));
  // The user folder's entries land at the top of the backup, so this one takes the name without
  // being a source itself.
  pc_.mkdir("C:\\Users\\Ann\\outlook email");
  EXPECT_EQ(rels(backup_sources(whole())),
            (std::vector<std::string>{"", "Outlook email (from C drive)"}));
}

TEST(OutlookDataFolder, NeedsAPstFile) {
  testing::TempPc pc;
  EXPECT_EQ(outlook_data_folder(), std::nullopt);
  // Neither entry counts: the file's last extension is `bak`, and the other is a folder with no
  // extension.
  pc.write(std::string(kOutlook) + "\\archive.pst.bak");
  pc.mkdir(std::string(kOutlook) + "\\pst");
  EXPECT_EQ(outlook_data_folder(), std::nullopt);
  pc.write(std::string(kOutlook) + "\\Ärchive.pst");
  EXPECT_EQ(outlook_data_folder(), kOutlook);
}

TEST(OutlookDataFolder, NoneWithoutLocalAppData) {
  // The data file is there, but the folder is located through LocalAppData, so without that there
  // is no answer.
  testing::TempPc pc(json::parse(R"({"known_folders": {"LocalAppData": null}})"));
  pc.write(std::string(kOutlook) + "\\Ann.pst");
  EXPECT_EQ(outlook_data_folder(), std::nullopt);
}

TEST(SourceAccepts, FiltersByLowerCasedExtension) {
  Source all{"C:\\x", "x", std::nullopt};
  Source pst{"C:\\x", "x", "pst"};
  struct Case {
    const char* name;
    bool want;
  };
  // What follows the last dot decides, even with nothing before it, as in `.pst`.
  for (const Case& c : {Case{"Archive.PST", true}, Case{"archive.pst.bak", false},
                        Case{"archivepst", false}, Case{".pst", true}, Case{"ÄRCHIVE.PST", true}}) {
    EXPECT_EQ(source_accepts(pst, c.name), c.want) << c.name;
    EXPECT_TRUE(source_accepts(all, c.name)) << c.name;
  }
}

TEST(PathKey, LowerCasedWithoutTrailingSeparators) {
  // The whole run of trailing separators goes, of both kinds, and letters beyond ASCII are
  // lower-cased too.
  EXPECT_EQ(path_key("C:\\Users\\ÄNN\\/\\"), "c:\\users\\änn");
  // A drive root loses its separator as well, so a key is for comparing and not for opening.
  EXPECT_EQ(path_key("E:\\"), "e:");
  // Separators inside the path stay as written, so the two kinds give different keys.
  EXPECT_EQ(path_key("\\\\NAS\\Media/Photos"), "\\\\nas\\media/photos");
  // A byte that is not valid UTF-8 becomes the replacement character U+FFFD.
  EXPECT_EQ(path_key("C:\\bad\xff"), "c:\\bad\xEF\xBF\xBD");
}

TEST(NameSetContains, ExactComparison) {
  std::unordered_set<std::string> set = {"older copies", "photos"};
  EXPECT_TRUE(name_set_contains(set, "photos"));
  // The lookup does not fold case, so a name must be lower-cased beforehand to match a lower-cased
  // set.
  EXPECT_FALSE(name_set_contains(set, "Photos"));
  EXPECT_FALSE(name_set_contains(set, "photo"));
}

}  // namespace
}  // namespace hv
