/*
 * Checks the rules for the place where a backup is kept: cleaning a typed folder name, building
 * the backup folder's path, telling whether the place is there, and wording what is wrong when it
 * is not. The tests run on pretend PCs whose drives can be taken out or swapped for other volumes.
 * A place (Dest) may carry the identity of its volume; check_dest and dest_missing_message compare
 * it with what is plugged in, and backup_folder goes by the saved place, giving either a path or a
 * text for the user.
 */
#include "places/place_checks.h"

#include <gtest/gtest.h>

#include "records/settings_file.h"
#include "testing/temp_pc.h"

namespace hv {
namespace {

using nlohmann::json;
using testing::TempPc;

TEST(PlaceChecks, CleanFolderName) {
  // Characters that a file name can't hold are dropped first, then blanks and dots at the end. "
  // My: Backup? . .   " loses the colon and the question mark, then the outer blanks and the
  // trailing dots, and leaves "My Backup". "COM10", "Console" and "con10.backup" only resemble
  // device names and are kept.
  const std::pair<const char*, const char*> kept[] = {
      {"  My: Backup? . .   ", "My Backup"},
      {"\tMy Backup\u3000", "My Backup"},
      {"COM10", "COM10"},
      {"Console", "Console"},
      {"Båckup", "Båckup"},
      {"a<b>c|d*e\"f\x01g\u0085h", "abcdefgh"},
      {"con10.backup", "con10.backup"},
      {"Older copies 2", "Older copies 2"},
  };
  for (const auto& [typed, name] : kept) EXPECT_EQ(clean_folder_name(typed), name) << typed;

  // The limit is 80 characters, not bytes: eighty times "é" is 160 bytes in UTF-8 and still
  // passes, while one more is refused.
  std::string eighty(80, 'x'), eighty_one(81, 'x');
  std::string eighty_wide;
  for (int i = 0; i < 80; ++i) eighty_wide += "é";
  EXPECT_EQ(clean_folder_name(eighty), eighty);
  EXPECT_EQ(clean_folder_name(eighty_wide), eighty_wide);
  // Refused rather than repaired: the reserved name "Older copies" in any case, device names with
  // or without an ending, names of which nothing is left after cleaning, and names that are too
  // long.
  for (const std::string& typed :
       {std::string("older COPIES"), std::string("con.backup"), std::string("COM1"),
        std::string("lpt9.txt"), std::string("Nul"), std::string("..."), std::string("   "),
        std::string(""), std::string("?*:"), eighty_one, eighty_wide + "é"}) {
    EXPECT_EQ(clean_folder_name(typed), std::nullopt) << typed;
  }
}

TEST(PlaceChecks, BackupFolderPath) {
  TempPc pc;
  // An empty folder name gives the default made from the user's name. A place that already ends in
  // a backslash gets no second one, and the share, which has none, gets one. Of "..\\..\\Windows"
  // only the backslashes go, which leaves "....Windows", a plain name inside the place. A bare "."
  // or ".." would be no folder of its own, so the default takes over.
  const std::pair<Dest, const char*> cases[] = {
      {{"E:\\", PlaceKind::kRemovable, "Backup", ""}, "E:\\Ann's Backup"},
      {{"E:\\", PlaceKind::kRemovable, "Backup", "Family"}, "E:\\Family"},
      {{"C:\\Backups\\", PlaceKind::kFolder, "Backups", "Family"}, "C:\\Backups\\Family"},
      {{"\\\\nas\\Backups", PlaceKind::kNetwork, "Backups on nas", "Family"},
       "\\\\nas\\Backups\\Family"},
      // A saved name is used as saved, unless it could lead out of the place.
      {{"E:\\", PlaceKind::kRemovable, "Backup", " Family. "}, "E:\\ Family. "},
      {{"E:\\", PlaceKind::kRemovable, "Backup", "..\\..\\Windows"}, "E:\\....Windows"},
      {{"E:\\", PlaceKind::kRemovable, "Backup", "C:\\Windows"}, "E:\\CWindows"},
      {{"E:\\", PlaceKind::kRemovable, "Backup", "a/b"}, "E:\\ab"},
      {{"E:\\", PlaceKind::kRemovable, "Backup", ".."}, "E:\\Ann's Backup"},
      {{"E:\\", PlaceKind::kRemovable, "Backup", "."}, "E:\\Ann's Backup"},
  };
  for (const auto& [dest, path] : cases) EXPECT_EQ(backup_folder_path(dest), path) << dest.folder;
}

TEST(PlaceChecks, DefaultNameFallsBackWhenTheUserNameCannotBeUsed) {
  // "'s Backup" adds 9 characters, so 75 make 84, which is over the limit of 80, and "My Backup"
  // is used instead.
  std::string long_name(75, 'a');  // "{}'s Backup" passes 80 characters
  for (const auto& [profile, path] :
       std::vector<std::pair<json, std::string>>{{"C:\\Users\\" + long_name, "E:\\My Backup"},
                                                 {"C:\\", "E:\\'s Backup"},
                                                 {"C:\\Users\\Anna", "E:\\Anna's Backup"}}) {
    // The user's name comes from the last part of the profile path, so each case needs a PC with
    // its own profile.
    TempPc pc(json{{"known_folders", {{"Profile", profile}}}});
    EXPECT_EQ(backup_folder_path({"E:\\", PlaceKind::kRemovable, "Backup", ""}), path) << profile;
  }
}

TEST(PlaceChecks, CheckDest) {
  TempPc pc(json::parse(R"({"drives": [
      {"letter": "C", "host": "C", "kind": "fixed"},
      {"letter": "E", "host": "E", "kind": "removable", "total": 64000, "free": 1000},
      {"letter": "F", "host": "F", "kind": "removable", "present": false}]})"));
  pc.write("E:\\file.txt", "x");
  EXPECT_EQ(check_dest("E:\\"), (DestSpace{true, 64000, 1000}));
  // Any existing path counts as present, a file too, and the room given is that of the whole
  // volume.
  EXPECT_EQ(check_dest("E:\\file.txt"), (DestSpace{true, 64000, 1000}));
  EXPECT_EQ(check_dest("F:\\"), DestSpace{});
  // The drive is there but the path is not. That is the same as no drive: absent, with no room.
  EXPECT_EQ(check_dest("E:\\gone"), DestSpace{});
  EXPECT_EQ(check_dest("Q:\\"), DestSpace{});
}

// Only the volume a place was picked on is the place; another one at its letter is as absent
// as an empty slot. A place that names no volume, as saved before volumes were kept, is any.
TEST(PlaceChecks, CheckDestOfASavedPlaceWantsItsVolume) {
  TempPc pc(json::parse(R"({"drives": [
      {"letter": "C", "host": "C", "kind": "fixed"},
      {"letter": "E", "host": "E", "kind": "removable", "id": "uuid:stick-1", "total": 64000,
       "free": 1000},
      {"letter": "G", "host": "G", "kind": "removable"}]})"));
  const DestSpace here{true, 64000, 1000};
  const Dest on_stick{"E:\\", PlaceKind::kRemovable, "Backup", "", "uuid:stick-1"};
  const Dest in_folder{"E:\\Backups", PlaceKind::kFolder, "Backups", "", "uuid:stick-1"};
  const Dest unnamed{"E:\\", PlaceKind::kRemovable, "Backup", "", std::nullopt};
  const Dest on_unknown{"G:\\", PlaceKind::kRemovable, "Card", "", "uuid:card"};
  pc.mkdir("E:\\Backups");
  EXPECT_EQ(check_dest(on_stick), here);
  EXPECT_EQ(check_dest(in_folder), here);
  EXPECT_EQ(check_dest(unnamed), here);
  // G: is declared without an identity, so it can't stand in for a place that names one.
  EXPECT_FALSE(check_dest(on_unknown).present);

  pc.machine().replace_volume('E', pc.dir() + "/stranger", "uuid:stick-2");
  // Made again on the strange volume, so that the folder exists and only the identity can make the
  // place absent.
  pc.mkdir("E:\\Backups");
  EXPECT_EQ(check_dest(on_stick), DestSpace{});
  EXPECT_EQ(check_dest(in_folder), DestSpace{});
  EXPECT_TRUE(check_dest(unnamed).present);

  // Points E: at its first folder and identity again: the place is back without being saved anew.
  pc.machine().replace_volume('E', pc.dir() + "/E", "uuid:stick-1");
  EXPECT_EQ(check_dest(on_stick), here);
}

TEST(PlaceChecks, DestMissingMessage) {
  // The kind is read from text. Only the exact "network" and "cloud" have wording of their own;
  // "Network" with a capital and the empty text fall back to the one for a drive that is not
  // plugged in.
  const std::pair<const char*, const char*> cases[] = {
      {"network",
       "Home NAS can't be reached. Check that the NAS or PC is turned on and on the same network "
       "as this PC."},
      {"cloud",
       "The Home NAS folder is not on this PC any more. Check that the Home NAS app is installed "
       "and signed in."},
      {"removable", "Home NAS is not plugged in."},
      {"folder", "Home NAS is not plugged in."},
      {"", "Home NAS is not plugged in."},
      {"Network", "Home NAS is not plugged in."},
  };
  for (const auto& [kind, text] : cases) {
    EXPECT_EQ(dest_missing_message({"X:\\", OpenEnum<PlaceKind>::from_text(kind), "Home NAS", ""}),
              text)
        << kind;
  }
}

// A failed ASSERT leaves only this helper, not the test that called it, so that test goes on after
// the failure.
void save_dest(const Dest& dest) {
  ASSERT_TRUE(update_settings([&](Settings& s) -> Result<void> {
    s.dest = dest;
    return {};
  }));
}

// Follows the checks in their order: a place must be saved, then be present, then hold the backup
// folder. The first that fails gives the text.
TEST(PlaceChecks, BackupFolder) {
  TempPc pc(json::parse(R"({"drives": [
      {"letter": "C", "host": "C", "kind": "fixed"},
      {"letter": "E", "host": "E", "kind": "removable"},
      {"letter": "F", "host": "F", "kind": "removable", "present": false}]})"));
  // Success becomes an empty text, so a comparison with the expected error also fails when no
  // error came.
  auto error_of = [](const Result<std::string>& r) { return r ? "" : r.error(); };

  EXPECT_EQ(error_of(backup_folder()), "Pick where the backup is kept first.");

  save_dest({"F:\\", PlaceKind::kRemovable, "Stick", ""});
  EXPECT_EQ(error_of(backup_folder()), "Stick is not plugged in.");
  save_dest({"F:\\Backups", PlaceKind::kFolder, "Backups", "Mine"});
  EXPECT_EQ(error_of(backup_folder()), "Backups is not plugged in.");

  save_dest({"E:\\", PlaceKind::kRemovable, "Backup", ""});
  EXPECT_EQ(error_of(backup_folder()),
            "There is no backup in E:\\Ann's Backup yet. Click Back up now to make the first one.");
  // A file under the folder's name is not a backup, so the answer is the same as with nothing
  // there.
  pc.write("E:\\Ann's Backup", "a file, not a folder");
  EXPECT_EQ(error_of(backup_folder()),
            "There is no backup in E:\\Ann's Backup yet. Click Back up now to make the first one.");

  save_dest({"E:\\", PlaceKind::kRemovable, "Backup", "Family"});
  pc.mkdir("E:\\Family");
  auto found = backup_folder();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, "E:\\Family");

  // Restores, searches and browsing go through here: a stranger's stick gives them nothing.
  save_dest({"E:\\", PlaceKind::kRemovable, "Backup", "Family", "uuid:someone-else"});
  // The folder E:\\Family still exists and was accepted just above. Only the volume named by the
  // place differs now.
  EXPECT_EQ(error_of(backup_folder()), "Backup is not plugged in.");
}

TEST(PlaceChecks, WriteTestLeavesNothingBehind) {
  // The faults hit two different steps. With the write fault the file has already been created, so
  // the test has to remove it even though it failed.
  TempPc pc(json::parse(R"({"faults": [
      {"path": "E:\\Locked\\.holvanta-write-test", "op": "create", "code": 5},
      {"path": "E:\\Full\\.holvanta-write-test", "op": "write", "code": 112}]})"));
  struct Case {
    const char* folder;
    uint32_t code;  // 0: the test passes
  };
  for (const Case& c : {Case{"E:\\Open", 0}, Case{"E:\\Locked", 5}, Case{"E:\\Full", 112}}) {
    pc.mkdir(c.folder);
    auto tested = write_test(c.folder);
    // The error keeps the code of the step that failed, so the caller can tell 5 from 112.
    EXPECT_EQ(tested ? 0u : tested.error().code, c.code) << c.folder;
    EXPECT_FALSE(pc.exists(std::string(c.folder) + "\\.holvanta-write-test")) << c.folder;
  }
}

// Another stick under the backup drive's name, at its letter or at one of its own, is not the
// backup drive: the place says that it is there, not that no drive is.
TEST(PlaceChecks, AStrangersStickUnderThePlacesName) {
  TempPc pc(json::parse(R"({"drives": [
      {"letter": "C", "host": "C", "kind": "fixed", "label": "Windows"},
      {"letter": "E", "host": "E", "kind": "removable", "label": "NU6_EXT4", "id": "uuid:stick-1"},
      {"letter": "F", "host": "F", "kind": "removable", "label": "NU6_EXT4", "id": "uuid:stick-2",
       "present": false},
      {"letter": "G", "host": "G", "kind": "removable", "label": "Photos", "id": "uuid:card"}]})"));
  const std::string stranger =
      "Another drive named NU6_EXT4 is plugged in, not the one that holds the backup.";
  // The saved name carries the letter, as in "NU6_EXT4 (E:)", while the drive's label is only
  // "NU6_EXT4". The message is expected to use the label, also for a folder whose name has
  // "Backups on" before it.
  const Dest stick{"E:\\", PlaceKind::kRemovable, "NU6_EXT4 (E:)", "", "uuid:stick-1"};
  const Dest folder{"E:\\Backups", PlaceKind::kFolder, "Backups on NU6_EXT4 (E:)", "",
                    "uuid:stick-1"};
  const Dest unnamed{"E:\\", PlaceKind::kRemovable, "NU6_EXT4 (E:)", "", std::nullopt};
  const Dest card{"G:\\", PlaceKind::kRemovable, "Photos (G:)", "", "uuid:card-2"};

  // The stick taken out, the other one plugged in at a letter of its own.
  pc.machine().set_present('E', false);
  // The stranger sits at F:, so looking only at the place's own letter would miss it.
  pc.machine().set_present('F', true);
  EXPECT_FALSE(check_dest(stick).present);
  EXPECT_EQ(dest_missing_message(stick), stranger);
  EXPECT_EQ(dest_missing_message(folder), stranger);
  // A place saved before volumes were kept cannot tell another stick from its own.
  EXPECT_EQ(dest_missing_message(unnamed), "NU6_EXT4 (E:) is not plugged in.");
  // G: has been plugged in all along, but as uuid:card, while this place wants uuid:card-2.
  EXPECT_EQ(dest_missing_message(card),
            "Another drive named Photos is plugged in, not the one that holds the backup.");

  // At the backup drive's own letter.
  pc.machine().set_present('F', false);
  // F: was taken out first, so the stranger at E: is the only drive that can bring about the
  // message.
  pc.machine().replace_volume('E', pc.dir() + "/stranger", "uuid:stick-2");
  EXPECT_FALSE(check_dest(stick).present);
  EXPECT_EQ(dest_missing_message(stick), stranger);

  // A drive under that name whose identity its disk has not told yet may be the backup drive.
  pc.machine().replace_volume('E', pc.dir() + "/stranger", std::nullopt);
  // An unknown identity is not enough to call the place present, nor enough to call the drive
  // another one, so the plain text is used.
  EXPECT_FALSE(check_dest(stick).present);
  EXPECT_EQ(dest_missing_message(stick), "NU6_EXT4 (E:) is not plugged in.");

  // No drive under that name: none is plugged in.
  pc.machine().set_present('E', false);
  EXPECT_EQ(dest_missing_message(stick), "NU6_EXT4 (E:) is not plugged in.");
}

}  // namespace
}  // namespace hv
