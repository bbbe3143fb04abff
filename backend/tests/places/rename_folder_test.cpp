#include "places/rename_folder.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "caches/caches.h"
#include "platform/clock.h"
#include "records/settings_file.h"
#include "testing/temp_pc.h"

namespace hv {
namespace {

using nlohmann::json;
using testing::TempPc;

constexpr int64_t kMarch7th2026Noon = 1'772'884'800'000;

class RenameBackupFolder : public ::testing::Test {
 protected:
  RenameBackupFolder() : installed_(clock_) {}

  void save_dest(const Dest& dest) {
    ASSERT_TRUE(update_settings([&](Settings& s) -> Result<void> {
      s.dest = dest;
      s.eject_after = true;
      return {};
    }));
  }

  std::vector<std::string> names_on(std::string_view folder) {
    std::vector<std::string> names;
    auto listing = platform::machine().list_dir(folder);
    EXPECT_TRUE(listing);
    for (const auto& e : listing.value_or(std::vector<platform::FileInfo>{})) {
      names.push_back(e.name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  platform::ManualClock clock_{kMarch7th2026Noon};
  platform::ScopedClock installed_;
  AppState state_ = new_app_state();
};

FolderReply error_reply(std::string message) { return {false, "error", std::move(message), ""}; }

TEST_F(RenameBackupFolder, NeedsAPlaceFirst) {
  TempPc pc;
  for (const char* name : {"Family", "con"}) {
    EXPECT_EQ(rename_backup_folder(state_, name),
              error_reply("Pick where to keep the backup first."));
  }
}

TEST_F(RenameBackupFolder, SameNameIsFoundEvenWithThePlaceAway) {
  TempPc pc(json::parse(R"({"drives": [{"letter": "C", "host": "C", "kind": "fixed"},
      {"letter": "E", "host": "E", "kind": "removable", "present": false}]})"));
  save_dest({"E:\\", "removable", "Backup", "Family"});
  for (const char* name : {"Family", "  Family  ", "Family. "}) {
    EXPECT_EQ(rename_backup_folder(state_, name), (FolderReply{true, "found", "", "E:\\Family"}));
  }
  EXPECT_EQ(rename_backup_folder(state_, "Other"),
            error_reply("Backup is not plugged in. To rename the backup folder, the drive has to "
                        "be plugged in."));
  EXPECT_EQ(rename_backup_folder(state_, "Other?*"),
            error_reply("Backup is not plugged in. To rename the backup folder, the drive has to "
                        "be plugged in."));
  EXPECT_EQ(load_settings().dest->folder, "Family");
}

TEST_F(RenameBackupFolder, RefusedNames) {
  TempPc pc;
  save_dest({"E:\\", "removable", "Backup", "Family"});
  pc.mkdir("E:\\Family");
  pc.write("E:\\taken");
  EXPECT_EQ(rename_backup_folder(state_, "lpt1"),
            error_reply("Type a name for the backup folder, like \"Holvanta Backup 03-07-2026\". "
                        "These can't be used: \\ / : * ? \" < > |"));
  EXPECT_EQ(rename_backup_folder(state_, "Taken"),
            error_reply("There is already a folder called E:\\Taken there. Pick another name."));
  EXPECT_EQ(names_on("E:\\"), (std::vector<std::string>{"Family", "taken"}));
}

TEST_F(RenameBackupFolder, RenamesTheFolderAndSavesTheName) {
  TempPc pc;
  save_dest({"E:\\", "removable", "Backup", "Family"});
  pc.write("E:\\Family\\photo.jpg", "x");
  search_index_slot().put(std::make_shared<const int>(1), 0, search_index_slot().epoch());
  used_size_slot().put(std::make_shared<const int>(2), 0, used_size_slot().epoch());
  report_slot().put(std::make_shared<const int>(3), 0, report_slot().epoch());

  EXPECT_EQ(
      rename_backup_folder(state_, " Our Family "),
      (FolderReply{true, "renamed", "The backup folder is now E:\\Our Family.", "E:\\Our Family"}));
  EXPECT_EQ(pc.read("E:\\Our Family\\photo.jpg"), "x");
  EXPECT_EQ(names_on("E:\\"), (std::vector<std::string>{"Our Family"}));
  Settings s = load_settings();
  EXPECT_EQ(s.dest, (Dest{"E:\\", "removable", "Backup", "Our Family"}));
  EXPECT_TRUE(s.eject_after);
  EXPECT_FALSE(search_index_slot().get<int>());
  EXPECT_FALSE(used_size_slot().get<int>());
  EXPECT_FALSE(report_slot().get<int>());
}

TEST_F(RenameBackupFolder, CaseOnlyRenameChangesTheCase) {
  TempPc pc;
  save_dest({"E:\\", "removable", "Backup", "family"});
  pc.mkdir("E:\\family");
  EXPECT_EQ(rename_backup_folder(state_, "Family").status, "renamed");
  EXPECT_EQ(names_on("E:\\"), (std::vector<std::string>{"Family"}));
  EXPECT_EQ(load_settings().dest->folder, "Family");
}

TEST_F(RenameBackupFolder, DefaultFolderGetsTheNewName) {
  TempPc pc;
  save_dest({"E:\\", "removable", "Backup", ""});
  pc.mkdir("E:\\Ann's Backup");
  EXPECT_EQ(rename_backup_folder(state_, "Ann's Backup").status, "found");
  EXPECT_EQ(rename_backup_folder(state_, "Backups").status, "renamed");
  EXPECT_EQ(names_on("E:\\"), (std::vector<std::string>{"Backups"}));
}

TEST_F(RenameBackupFolder, MissingFolderOnAPresentPlaceOnlySavesTheName) {
  TempPc pc;
  save_dest({"E:\\", "removable", "Backup", "Family"});
  EXPECT_EQ(rename_backup_folder(state_, "Later").status, "renamed");
  EXPECT_TRUE(names_on("E:\\").empty());
  EXPECT_EQ(load_settings().dest->folder, "Later");
}

TEST_F(RenameBackupFolder, SystemRefusalKeepsTheOldName) {
  TempPc pc(json::parse(R"({"faults": [{"path": "E:\\Family", "op": "rename", "code": 32}]})"));
  save_dest({"E:\\", "removable", "Backup", "Family"});
  pc.mkdir("E:\\Family");
  EXPECT_EQ(rename_backup_folder(state_, "Other"),
            error_reply("Could not rename the folder (close any window showing it and try "
                        "again): " +
                        OsError{32}.message()));
  EXPECT_EQ(load_settings().dest->folder, "Family");
}

TEST_F(RenameBackupFolder, RefusedWhileAJobRuns) {
  TempPc pc;
  save_dest({"E:\\", "removable", "Backup", "Family"});
  pc.mkdir("E:\\Family");
  state_.job->with([](Job& job) { job.running = true; });
  EXPECT_EQ(rename_backup_folder(state_, "Family").status, "found");
  EXPECT_EQ(rename_backup_folder(state_, "Other"),
            error_reply("A backup or restore is running. Rename the folder when it is done."));
  EXPECT_EQ(names_on("E:\\"), (std::vector<std::string>{"Family"}));
  EXPECT_EQ(load_settings().dest->folder, "Family");
}

}  // namespace
}  // namespace hv
