/*
 * Checks how a backup place is chosen and saved. set_destination takes a root, a kind, a label and
 * a typed folder name, then finds or makes the folder, tries writing in it and records it in the
 * settings. The tests compare the reply word for word and read the settings back, since a refusal
 * must leave the saved place as it was. A blank name leads to a search for an existing backup
 * folder, for which is_backup_folder is tested alone. The fixture fixes the clock because a new
 * default folder is named after the date.
 */
#include "places/backup_place.h"

#include <gtest/gtest.h>

#include "caches/caches.h"
#include "platform/clock.h"
#include "records/settings_file.h"
#include "testing/temp_pc.h"
#include "util/strict_json.h"

namespace hv {
namespace {

using nlohmann::json;
using testing::TempPc;
namespace attr = platform::attr;

constexpr int64_t kMarch7th2026Noon = 1'772'884'800'000;  // UTC: 7 March wherever the PC is
// The same refusal serves typed names and names found on the drive, so both tests share this text.
constexpr const char* kRefusedName =
    "Type a name for the backup folder, like \"Holvanta Backup 03-07-2026\". These can't be "
    "used: \\ / : * ? \" < > |";

class SetDestination : public ::testing::Test {
 protected:
  SetDestination() : installed_(clock_) {}
  // clock_ has to stay declared before installed_: members are built in this order and destroyed
  // in reverse, so the clock outlives its installation.
  platform::ManualClock clock_{kMarch7th2026Noon};
  platform::ScopedClock installed_;
};

TEST(BackupFolderEntry, IsBackupFolder) {
  struct Case {
    const char* name;
    uint32_t attributes;
    uint32_t tag;
    bool expected;
  };
  // The name must start with "Holvanta Backup " in any case, including the last space, though
  // nothing need follow it. It must be a directory, and a mount point is refused, but the reparse
  // flag alone doesn't rule a folder out: the entry with the other tag passes.
  const Case cases[] = {
      {"Holvanta Backup 03-07-2026", attr::kDirectory, 0, true},
      {"HOLVANTA BACKUP X", attr::kDirectory, 0, true},
      {"holvanta backup ", attr::kDirectory, 0, true},
      {"Holvanta Backup", attr::kDirectory, 0, false},
      {"Holvanta Backup 1", attr::kArchive, 0, false},
      {"Holvanta Backup 1", attr::kDirectory | attr::kReparsePoint, platform::kReparseTagMountPoint,
       false},
      {"Holvanta Backup 1", attr::kDirectory | attr::kReparsePoint, 0x9000601A, true},
      {"My Holvanta Backup 1", attr::kDirectory, 0, false},
  };
  for (const auto& c : cases) {
    platform::FileInfo entry;
    entry.name = c.name;
    entry.attributes = c.attributes;
    entry.reparse_tag = c.tag;
    EXPECT_EQ(is_backup_folder(entry), c.expected) << c.name << " " << c.attributes;
  }
}

TEST_F(SetDestination, BlankNameReusesTheLatestWrittenBackupFolder) {
  TempPc pc;
  pc.write("E:\\Holvanta Backup 05-05-2025\\a.txt");
  pc.write("E:\\Holvanta Backup 01-02-2024\\b.txt");
  pc.mkdir("E:\\Holvanta Backup");
  auto& m = pc.machine();
  // The last write decides, not the date in the name: the 2024 folder has the later time of the
  // two and wins. "Holvanta Backup" is the newest of all but lacks the space after the name, so it
  // must be passed over.
  ASSERT_TRUE(m.set_last_write("E:\\Holvanta Backup 05-05-2025", 133'000'000'000'000'000));
  ASSERT_TRUE(m.set_last_write("E:\\Holvanta Backup 01-02-2024", 134'000'000'000'000'000));
  ASSERT_TRUE(m.set_last_write("E:\\Holvanta Backup", 135'000'000'000'000'000));

  // Spaces and a tab count as blank. The second round also shows that choosing a folder once
  // doesn't change which one is found next.
  for (const char* typed : {"", "  \t"}) {
    auto r = set_destination("E:\\", "removable", "Backup", typed);
    EXPECT_EQ(r, (FolderReply{true, "found",
                              "E:\\Holvanta Backup 01-02-2024 is already there. New backups add "
                              "to it.",
                              "E:\\Holvanta Backup 01-02-2024"}));
  }
  EXPECT_EQ(load_settings().dest,
            (Dest{"E:\\", PlaceKind::kRemovable, "Backup", "Holvanta Backup 01-02-2024"}));
  // The file used to try writing must be gone again after a successful choice.
  EXPECT_FALSE(pc.exists("E:\\Holvanta Backup 01-02-2024\\.holvanta-write-test"));
}

TEST_F(SetDestination, BlankNameOnAnEmptyPlaceMakesTheDefaultFolder) {
  TempPc pc;
  // Settings unrelated to the place are saved first, to show that choosing a place changes only
  // its own part.
  ASSERT_TRUE(update_settings([](Settings& s) -> Result<void> {
    s.eject_after = true;
    s.freq = "weekly";
    return {};
  }));
  auto r = set_destination("E:\\", "removable", "Backup", "");
  // The raw strings hold JSON text, so each backslash of the path appears doubled. The comparison
  // also fixes the order of the keys.
  EXPECT_EQ(dump_compact(to_json(r)),
            R"({"ok":true,"status":"created","message":"Your backups go in )"
            R"(E:\\Holvanta Backup 03-07-2026.","folder":"E:\\Holvanta Backup 03-07-2026"})");
  EXPECT_TRUE(pc.exists("E:\\Holvanta Backup 03-07-2026"));
  Settings s = load_settings();
  EXPECT_EQ(s.dest, (Dest{"E:\\", PlaceKind::kRemovable, "Backup", "Holvanta Backup 03-07-2026"}));
  EXPECT_TRUE(s.eject_after);
  EXPECT_EQ(s.freq, "weekly");
}

TEST_F(SetDestination, RecordsTheVolumeThePlaceIsOn) {
  TempPc pc(json::parse(R"({"drives": [
      {"letter": "C", "host": "C", "kind": "fixed"},
      {"letter": "E", "host": "E", "kind": "removable", "id": "uuid:stick-1"},
      {"letter": "G", "host": "G", "kind": "removable"}]})"));
  pc.mkdir("E:\\Backups");
  // A folder below the drive's root gets the volume of its drive. The cases share one PC and G:
  // comes last, so its missing id must also clear the id saved by the case before it.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"E:\\", "uuid:stick-1"},
      {"E:\\Backups", "uuid:stick-1"},
      {"G:\\", std::nullopt},  // the machine cannot tell: the place is its letter alone
  };
  for (const auto& [root, volume] : cases) {
    // Stops the test on a refusal, so that the next line doesn't read through an empty dest.
    ASSERT_TRUE(set_destination(root, "removable", "Stick", "Mine").ok) << root;
    EXPECT_EQ(load_settings().dest->volume, volume) << root;
  }
}

TEST_F(SetDestination, TypedNamesAndRoots) {
  struct Case {
    const char* root;
    const char* folder;
    FolderReply expected;
  };
  // Spaces around a typed name are dropped. An existing folder with nothing in it is still
  // reported as "created", and one file is enough to make it "found". The root of C: is refused in
  // either case of the letter, while a folder on C: is accepted as a root. A root that doesn't
  // exist is refused and not made, with the same message as an absent drive.
  const Case cases[] = {
      {"E:\\", "  Family  ", {true, "created", "Your backups go in E:\\Family.", "E:\\Family"}},
      {"E:\\", "Empty", {true, "created", "Your backups go in E:\\Empty.", "E:\\Empty"}},
      {"E:\\",
       "Full",
       {true, "found", "E:\\Full is already there. New backups add to it.", "E:\\Full"}},
      {"C:\\Backups",
       "Mine",
       {true, "created", "Your backups go in C:\\Backups\\Mine.", "C:\\Backups\\Mine"}},
      {"c:\\",
       "Mine",
       {false, "error",
        "Pick a drive other than C:. A backup on the same drive is lost when that drive fails.",
        ""}},
      {"E:\\", "con", {false, "error", kRefusedName, ""}},
      {"F:\\",
       "Mine",
       {false, "error", "Stick can't be reached. Check that it is plugged in or connected.", ""}},
      {"E:\\Nowhere",
       "Mine",
       {false, "error", "Stick can't be reached. Check that it is plugged in or connected.", ""}},
  };
  for (const auto& c : cases) {
    // Each case gets a new PC, so no place saved by an earlier case can hide a wrong save or stand
    // in for the expected empty one.
    TempPc pc(json::parse(R"({"drives": [
        {"letter": "C", "host": "C", "kind": "fixed"},
        {"letter": "E", "host": "E", "kind": "removable"},
        {"letter": "F", "host": "F", "kind": "removable", "present": false}]})"));
    pc.mkdir("C:\\Backups");
    pc.mkdir("E:\\Empty");
    pc.write("E:\\Full\\.hidden-note");
    EXPECT_EQ(set_destination(c.root, "removable", "Stick", c.folder), c.expected)
        << c.root << " " << c.folder;
    if (!c.expected.ok) {
      EXPECT_EQ(load_settings().dest, std::nullopt) << c.folder;
    }
  }
}

TEST_F(SetDestination, RootsAreCheckedInTheirRootForm) {
  const std::string system_drive =
      "Pick a drive other than C:. A backup on the same drive is lost when "
      "that drive fails.";
  const std::string not_full =
      "Pick the backup place by its full path, like "
      "E:\\ or \\\\nas\\Backups, without "
      "\".\" or \"..\" in it.";
  struct Refused {
    const char* root;
    std::string error;
  };
  const Refused refused[] = {
      {"C:", system_drive},  {"c:/", system_drive},       {"C:\\\\", system_drive},
      {"C:\\.", not_full},   {"C:\\ .", not_full},        {"E:\\..", not_full},
      {"E:..\\x", not_full}, {"C:\\Users\\..", not_full}, {"\\\\nas\\..", not_full},
      {"E:x", not_full},     {"Backups", not_full},       {"", not_full},
  };
  struct Taken {
    const char* root;
    const char* saved_root;
    std::string folder;
  };
  // Slashes become backslashes in the saved root. A drive root ends in a backslash and a share
  // does not, so "E:" is saved as "E:\" and "\\nas\Backups\" loses its last one.
  const Taken taken[] = {
      {"E:", "E:\\", "E:\\Mine"},
      {"E:/", "E:\\", "E:\\Mine"},
      {"\\\\nas\\Backups\\", "\\\\nas\\Backups", "\\\\nas\\Backups\\Mine"},
      {"//nas/Backups", "\\\\nas\\Backups", "\\\\nas\\Backups\\Mine"},
      {"C:\\Backups", "C:\\Backups", "C:\\Backups\\Mine"},
  };
  // Makes a new PC for each case. C:\Backups has to exist, because a root that is missing is
  // refused.
  auto pc_with_share = [] {
    auto pc = std::make_unique<TempPc>(
        json::parse(R"({"shares": [{"root": "\\\\nas\\Backups", "host": "nas"}]})"));
    pc->mkdir("C:\\Backups");
    return pc;
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.root);
    auto pc = pc_with_share();
    EXPECT_EQ(set_destination(c.root, "removable", "Stick", "Mine"),
              (FolderReply{false, "error", c.error, ""}));
    EXPECT_EQ(load_settings().dest, std::nullopt);
  }
  for (const auto& c : taken) {
    SCOPED_TRACE(c.root);
    auto pc = pc_with_share();
    EXPECT_EQ(set_destination(c.root, "removable", "Stick", "Mine"),
              (FolderReply{true, "created", "Your backups go in " + c.folder + ".", c.folder}));
    EXPECT_EQ(load_settings().dest, (Dest{c.saved_root, PlaceKind::kRemovable, "Stick", "Mine"}));
    EXPECT_TRUE(pc->exists(c.folder));
  }
}

TEST_F(SetDestination, FoundFolderWithAnUnusableNameIsRefused) {
  TempPc pc;
  // The name has 16 + 70 = 86 characters. It starts like a backup folder, so the blank name finds
  // it, but it must still pass the check for typed names.
  pc.mkdir("E:\\Holvanta Backup " + std::string(70, 'x'));
  EXPECT_EQ(set_destination("E:\\", "removable", "Backup", ""),
            (FolderReply{false, "error", kRefusedName, ""}));
}

TEST_F(SetDestination, UnwritablePlaceKeepsTheEarlierPlace) {
  // Two ways to fail: E:\Locked exists but creating the test file in it is denied, while on the
  // read-only R: the folder itself can't be made. The messages differ accordingly.
  TempPc pc(json::parse(R"({
      "drives": [{"letter": "C", "host": "C", "kind": "fixed"},
                 {"letter": "E", "host": "E", "kind": "removable"},
                 {"letter": "R", "host": "R", "kind": "removable", "read_only": true}],
      "faults": [{"path": "E:\\Locked\\.holvanta-write-test", "op": "create", "code": 5}]})"));
  pc.mkdir("E:\\Locked");
  Dest earlier{"E:\\", PlaceKind::kRemovable, "Backup", "Old"};
  ASSERT_TRUE(update_settings([&](Settings& s) -> Result<void> {
    s.dest = earlier;
    return {};
  }));
  // Puts something in the search index slot to see when it is emptied. Any value will do, as the
  // test only asks whether one is still there.
  search_index_slot().put(std::make_shared<const int>(1), 0, search_index_slot().epoch());

  EXPECT_EQ(set_destination("E:\\", "removable", "Backup", "Locked").message,
            "Can't save files in E:\\Locked: Access is denied. (os error 5)");
  EXPECT_EQ(set_destination("R:\\", "removable", "Card", "New").message,
            "Could not make the folder R:\\New: Access is denied. (os error 5)");
  // After both refusals the earlier place and the cached index must be untouched.
  EXPECT_EQ(load_settings().dest, earlier);
  EXPECT_TRUE(search_index_slot().get<int>());

  // A successful change of place drops the cached index, which was put there while the earlier
  // place was saved.
  ASSERT_TRUE(set_destination("E:\\", "removable", "Backup", "Other").ok);
  EXPECT_FALSE(search_index_slot().get<int>());
}

}  // namespace
}  // namespace hv
