/*
 * Checks user_folders(), which merges the known folders with the other folders found in the user's
 * profile and sorts them by name. Each test first sets up a TempPc, since user_folders() takes no
 * argument and reads the machine in force, then adds folders, attributes, registry values or
 * faults before the call. Desktop and Documents turn up in results without being made here,
 * because TempPc brings them.
 */
#include "app/user_folders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "sources/known_folders.h"
#include "testing/temp_pc.h"

namespace hv {

// Stays outside the unnamed namespace because googletest finds it by argument-dependent lookup in
// the namespace of PcFolder.
void PrintTo(const PcFolder& f, std::ostream* out) {
  *out << f.name << " | " << f.path << " | " << f.cloud;
}

namespace {

using nlohmann::json;
using testing::TempPc;

// Ends in a backslash so that a name can be appended directly.
constexpr char kProfile[] = "C:\\Users\\Ann\\";

std::vector<std::string> names(const std::vector<PcFolder>& folders) {
  std::vector<std::string> out;
  for (const PcFolder& f : folders) out.push_back(f.name);
  return out;
}

void mkdirs(TempPc& pc, const std::vector<std::string>& names) {
  for (const std::string& name : names) pc.mkdir(kProfile + name);
}

// Made on the host, so names that differ only in case are separate folders.
void host_mkdirs(TempPc& pc, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    std::filesystem::create_directory(pc.host("C:\\Users\\Ann") + "/" + name);
  }
}

// The directory bit is added so that the entry still reads as a folder. A failed assertion here
// leaves only this helper, and the calling test goes on.
void set_attributes(TempPc& pc, const std::string& name, uint32_t bits) {
  ASSERT_TRUE(pc.machine().set_attributes(kProfile + name, bits | platform::attr::kDirectory));
}

TEST(UserFolders, AUsualUserFolder) {
  TempPc pc;
  mkdirs(pc, {"Desktop", "Documents", "Downloads", "Music", "Pictures", "Videos", "Contacts",
              "Favorites", "Links", "Saved Games", "3D Objects", ".vscode", "Secret", "Sys"});
  set_attributes(pc, "AppData", platform::attr::kHidden);
  set_attributes(pc, "Secret", platform::attr::kHidden);
  set_attributes(pc, "Sys", platform::attr::kSystem);
  // A link to a folder must not be listed as a second folder beside its target.
  ASSERT_EQ(::symlink(pc.host("C:\\Users\\Ann\\Documents").c_str(),
                      (pc.host("C:\\Users\\Ann") + "/My Documents").c_str()),
            0);
  pc.write("C:\\Users\\Ann\\ntuser.dat", "hive");

  std::vector<PcFolder> want;
  for (const char* name : {"3D Objects", "Contacts", "Desktop", "Documents", "Downloads",
                           "Favorites", "Links", "Music", "Pictures", "Saved Games", "Videos"}) {
    want.push_back({name, kProfile + std::string(name), ""});
  }
  // Compares whole entries, so paths and empty cloud names count too. Left out are the hidden
  // AppData and Secret, the system folder Sys, the dot folder, the link and the plain file.
  EXPECT_EQ(user_folders(), want);
}

TEST(UserFolders, AKnownFolderInACloudDriveTakesThePlaceOfTheLocalOne) {
  TempPc pc(json{{"registry",
                  {{"HKCU\\Software\\Microsoft\\OneDrive\\Accounts\\Personal\\UserFolder",
                    "C:\\Users\\Ann\\OneDrive"},
                   {"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\"
                    "User Shell Folders\\Personal",
                    "C:\\Users\\Ann\\OneDrive\\Documents"}}}});
  mkdirs(pc, {"OneDrive\\Documents"});
  // Differs from the known folder's name only in case, yet must give way to it just the same.
  host_mkdirs(pc, {"DOCUMENTS"});

  std::vector<PcFolder> folders = user_folders();
  EXPECT_EQ(names(folders), (std::vector<std::string>{"Desktop", "Documents", "OneDrive"}));
  const PcFolder& documents = folders[1];
  EXPECT_EQ(documents.path, "C:\\Users\\Ann\\OneDrive\\Documents");
  EXPECT_EQ(documents.cloud, "OneDrive");
  EXPECT_EQ(documents, known_folders()[1]);
  // The drive's own folder comes from the profile listing and is not marked as lying in a cloud.
  EXPECT_EQ(folders[2].cloud, "");
}

TEST(UserFolders, LeftOutByName) {
  TempPc pc;
  host_mkdirs(pc, {"appdata", "APPDATA2", ".config", "AppData2", "Ünïcode"});
  // "appdata" is matched in any case but only as a whole name, so both spellings with a 2 stay. No
  // hidden bit is set on it here, so the name alone keeps it out.
  EXPECT_EQ(names(user_folders()),
            (std::vector<std::string>{"APPDATA2", "AppData2", "Desktop", "Documents", "Ünïcode"}));
}

TEST(UserFolders, SortsByLowerCasedNameKeepingListingOrderOnTies) {
  TempPc pc;
  host_mkdirs(pc, {"b", "B", "10", "Äpfel", "apple", "zebra"});
  std::vector<std::string> ties;
  // The order of "b" and "B" depends on the listing, so it is read from the same machine instead
  // of being assumed.
  auto listing = pc.machine().list_dir("C:\\Users\\Ann");
  ASSERT_TRUE(listing);
  for (const platform::FileInfo& entry : *listing) {
    if (entry.name == "b" || entry.name == "B") ties.push_back(entry.name);
  }
  ASSERT_EQ(ties.size(), 2u);
  // Names are ordered by character value, not by a language's rules: digits come first, and
  // "Äpfel" follows "zebra".
  EXPECT_EQ(names(user_folders()),
            (std::vector<std::string>{"10", "apple", ties[0], ties[1], "Desktop", "Documents",
                                      "zebra", "Äpfel"}));
}

TEST(UserFolders, AKnownFolderThatIsNotThereRemovesItsNamesakeAllTheSame) {
  TempPc pc(json::parse(R"({"faults": [
      {"path": "C:\\Users\\Ann\\Music", "op": "metadata", "code": 5}]})"));
  mkdirs(pc, {"Music", "Videos"});
  // Music is in the listing, but its failed metadata makes the known folder count as absent. It
  // must not come back as an ordinary folder.
  EXPECT_EQ(names(user_folders()), (std::vector<std::string>{"Desktop", "Documents", "Videos"}));
}

TEST(UserFolders, AUserFolderThatCannotBeListedGivesTheKnownFoldersThatExist) {
  TempPc pc(json::parse(R"({"faults": [
      {"path": "C:\\Users\\Ann", "op": "list", "code": 5}]})"));
  mkdirs(pc, {"Pictures", "Projects"});
  // Projects is known only from the listing, so it is lost, while Pictures is found as a known
  // folder.
  EXPECT_EQ(names(user_folders()), (std::vector<std::string>{"Desktop", "Documents", "Pictures"}));
}

}  // namespace
}  // namespace hv
