/*
 * Checks how cloud folders, known folders and registry texts are found on a pretend PC described
 * in JSON. ann_pc builds one description full of duplicates, blanks, relative paths and moved
 * folders; the AnnPc fixture makes the machine from it, adds the folders and Dropbox files, and
 * moves the process into Ann's folder. Derived fixtures change the description first, to take away
 * the process list or the profile. The Dropbox and registry tests build a small machine for each
 * table row instead.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sources/cloud_folders.h"
#include "sources/known_folders.h"
#include "testing/temp_pc.h"

namespace hv {
namespace {

using nlohmann::json;

// Both prefixes end in a separator, because the registry part of the description is a flat map
// from key path plus value name to value.
constexpr char kShell[] =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\"
    "User Shell Folders\\";
constexpr char kAccounts[] = "HKCU\\Software\\Microsoft\\OneDrive\\Accounts\\";

// Ann's PC with one folder of every provider, OneDrive folders given more than once, and
// known folders moved around (into clouds, onto another drive, to places gone or relative).
json ann_pc() {
  // The environment repeats OneDrive on purpose: OneDriveConsumer differs from the registry's text
  // by a trailing separator, OneDriveCommercial is relative, and OneDrive differs from the
  // Business1 folder in letter case alone. G and H both carry a Google Drive label, but the
  // fixture makes a My Drive folder on G and none on H.
  json d = json::parse(R"({
    "drives": [
      {"letter": "C", "host": "C", "kind": "fixed", "label": "Windows", "free": 123456789},
      {"letter": "E", "host": "E", "kind": "removable", "label": "Backup"},
      {"letter": "F", "host": "F", "kind": "fixed", "label": "Data"},
      {"letter": "G", "host": "G", "kind": "fixed", "label": "GOOGLE DRIVE"},
      {"letter": "H", "host": "H", "kind": "fixed", "label": "Google Drive"},
      {"letter": "P", "host": "P", "kind": "fixed", "label": "pCloud Drive"}
    ],
    "env": {
      "SystemDrive": "C:",
      "USERPROFILE": "C:\\Users\\Ann",
      "APPDATA": "C:\\Users\\Ann\\AppData\\Roaming",
      "LOCALAPPDATA": "C:\\Users\\Ann\\AppData\\Local",
      "OneDriveConsumer": "C:\\Users\\Ann\\OneDrive\\",
      "OneDriveCommercial": "OneDrive - Example Co",
      "OneDrive": "c:\\users\\ann\\onedrive - example co"
    },
    "programs": ["OneDrive.exe", "iCloudServices.exe", "ÄRGER.EXE", "OneDrive.exe"],
    "registry": {}
  })");
  json& r = d["registry"];
  r[std::string(kAccounts) + "Personal\\UserFolder"] = "C:\\Users\\Ann\\OneDrive";
  r[std::string(kAccounts) + "Business1\\UserFolder"] = "C:\\Users\\Ann\\OneDrive - Example Co";
  // A blank account folder and a relative one, neither of which may give a OneDrive entry.
  // C:\Users\Ann\Box does exist and is reachable from the working folder, so accepting "Box" here
  // would show up in the result.
  r[std::string(kAccounts) + "Business2\\UserFolder"] = "   ";
  r[std::string(kAccounts) + "Business3\\UserFolder"] = "Box";
  r[std::string(kShell) + "Desktop"] = "C:\\Users\\Ann\\OneDrive\\Dropbox\\Desktop";
  // The type is spelled out because %USERPROFILE% is expanded for expand_sz values and left as it
  // stands in plain text.
  r[std::string(kShell) + "Personal"] = {
      {"type", "expand_sz"}, {"value", "%USERPROFILE%\\OneDrive - Example Co\\Documents"}};
  r[std::string(kShell) + "My Pictures"] = "C:\\Users\\Ann\\Pictures Gone";
  r[std::string(kShell) + "My Video"] = "C:\\Users\\Ann\\OneDrive";
  r[std::string(kShell) + "My Music"] = "Music Elsewhere";
  // The two Downloads values name different folders that both exist, so the result tells which
  // value was read.
  r[std::string(kShell) + "{374DE290-123F-4565-9164-39C4925E467B}"] = "F:\\Downloads";
  r[std::string(kShell) + "Downloads"] = "F:\\Wrong";
  return d;
}

// Runs the test in a host folder, so that a relative path found there would name a folder.
class InFolder {
 public:
  // The old folder is saved in the initializer, before the body changes it. The working folder
  // belongs to the whole process, so it has to be put back for later tests. The call throws if
  // `host` does not exist, so make the folder first.
  explicit InFolder(const std::string& host) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(host);
  }
  ~InFolder() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

class AnnPc : public ::testing::Test {
 protected:
  // `edit` changes the description before the machine is made.
  explicit AnnPc(void (*edit)(json&) = nullptr) : pc_(edited(edit)) {
    // What is left out matters too: there is no "Pictures Gone" and no My Drive on H. The first
    // entry also brings in OneDrive and OneDrive\Dropbox as parents, which the cloud tests expect
    // to find.
    for (const char* f :
         {"C:\\Users\\Ann\\OneDrive\\Dropbox\\Desktop",
          "C:\\Users\\Ann\\OneDrive - Example Co\\Documents", "C:\\Users\\Ann\\Dropbox",
          "C:\\Users\\Ann\\My Drive", "C:\\Users\\Ann\\iCloudDrive", "C:\\Users\\Ann\\Box",
          "C:\\Users\\Ann\\Music Elsewhere", "F:\\Downloads", "F:\\Wrong", "G:\\My Drive"}) {
      pc_.mkdir(f);
    }
    // The personal path has the wrong type here, so this file yields the business folder alone;
    // the file under Local then adds the personal one. That gives OneDrive\Dropbox before Dropbox
    // in the expected list.
    pc_.write("C:\\Users\\Ann\\AppData\\Roaming\\Dropbox\\info.json",
              R"({"personal": {"path": 5},
                  "business": {"path": "C:\\Users\\Ann\\OneDrive\\Dropbox"}})");
    pc_.write("C:\\Users\\Ann\\AppData\\Local\\Dropbox\\info.json",
              R"({"personal": {"path": "C:\\Users\\Ann\\Dropbox"}})");
    // Relative texts in the registry and the environment name folders of the user folder.
    in_profile_.emplace(pc_.host("C:\\Users\\Ann"));
  }

  // Static because it runs in the constructor's initializer list, before pc_ exists. Each fixture
  // gets a fresh copy, so an edit cannot leak into another test.
  static json edited(void (*edit)(json&)) {
    json d = ann_pc();
    if (edit) edit(d);
    return d;
  }

  testing::TempPc pc_;
  // Declared after pc_ so that it is destroyed first and the process has left the machine's
  // folders before pc_ goes. Optional because the constructor body must finish the folders before
  // entering one.
  std::optional<InFolder> in_profile_;
};

// The fields that can be compared as fixed values. Free space is left out because it is not known
// beforehand for drives whose description gives none.
struct Found {
  std::string provider, name, path;
  bool running;
  bool operator==(const Found&) const = default;
};

void PrintTo(const Found& f, std::ostream* os) {
  *os << f.provider << " " << f.name << " " << f.path << (f.running ? " running" : "");
}

std::vector<Found> found(const std::vector<CloudFolder>& folders) {
  std::vector<Found> out;
  for (const auto& f : folders) out.push_back({f.provider, f.name, f.path, f.running});
  return out;
}

TEST_F(AnnPc, CloudFoldersInProviderOrderEachOnce) {
  // Within a provider the order is that of the sources: registry accounts come before the
  // environment for OneDrive, the labelled drive before the user folder for Google Drive, and the
  // Roaming file before the Local one for Dropbox. The lower-case OneDrive variable is dropped as
  // a repeat of Business1.
  auto folders = cloud_folders();
  std::vector<Found> want = {
      {"onedrive", "OneDrive", "C:\\Users\\Ann\\OneDrive", true},
      {"onedrive", "OneDrive - Example Co", "C:\\Users\\Ann\\OneDrive - Example Co", true},
      // The same folder with a trailing separator counts as another one.
      {"onedrive", "OneDrive", "C:\\Users\\Ann\\OneDrive\\", true},
      {"gdrive", "Google Drive", "G:\\My Drive", false},
      {"gdrive", "Google Drive", "C:\\Users\\Ann\\My Drive", false},
      {"dropbox", "Dropbox", "C:\\Users\\Ann\\OneDrive\\Dropbox", false},
      {"dropbox", "Dropbox", "C:\\Users\\Ann\\Dropbox", false},
      {"icloud", "iCloud Drive", "C:\\Users\\Ann\\iCloudDrive", true},
      {"box", "Box", "C:\\Users\\Ann\\Box", false},
      {"pcloud", "pCloud", "P:\\", false},
  };
  EXPECT_EQ(found(folders), want);
  EXPECT_EQ(folders[0].app, "OneDrive");
  // Both folders lie on C, whose description sets this number; G has none set, so the check
  // further down asks just for more than zero.
  EXPECT_EQ(folders[0].free, 123456789u);
  EXPECT_EQ(folders[1].free, 123456789u);
  EXPECT_GT(folders[3].free, 0u);
  // The text is compared whole, so key order counts. The free space is taken from the result
  // itself, as P has no fixed number.
  EXPECT_EQ(to_json(folders[9]).dump(),
            R"({"provider":"pcloud","name":"pCloud","app":"pCloud","path":"P:\\","running":false,)"
            R"("free":)" +
                std::to_string(folders[9].free) + "}");
}

class AnnPcWithoutProcessList : public AnnPc {
 protected:
  // Not a list: the process list cannot be taken.
  AnnPcWithoutProcessList() : AnnPc([](json& d) { d["programs"] = false; }) {}
};

TEST_F(AnnPcWithoutProcessList, CloudFoldersAllThereNoneRunning) {
  // Makes sure the edit took effect; with a working process list the checks below would test
  // something else.
  ASSERT_FALSE(pc_.machine().running_programs());
  auto folders = cloud_folders();
  EXPECT_EQ(folders.size(), 10u);
  for (const auto& f : folders) EXPECT_FALSE(f.running) << f.path;
  // A failed list comes back as an empty one, which is why every folder above is reported as not
  // running instead of being lost.
  EXPECT_TRUE(running_programs().empty());
}

// Lower-casing reaches beyond ASCII: "ÄRGER.EXE" becomes "ärger.exe". Order and repeats are kept,
// so callers must not take the names as unique.
TEST_F(AnnPc, RunningProgramsLowerCasedWithDuplicates) {
  EXPECT_EQ(running_programs(), (std::vector<std::string>{"onedrive.exe", "icloudservices.exe",
                                                          "ärger.exe", "onedrive.exe"}));
}

TEST_F(AnnPc, KnownFoldersFollowTheRegistryWhereTheFolderExists) {
  std::vector<PcFolder> want = {
      // Inside both Dropbox and OneDrive: OneDrive is listed first.
      {"Desktop", "C:\\Users\\Ann\\OneDrive\\Dropbox\\Desktop", "OneDrive"},
      // Expanded from %USERPROFILE%, inside the business account's folder.
      {"Documents", "C:\\Users\\Ann\\OneDrive - Example Co\\Documents", "OneDrive - Example Co"},
      // The relocated folder is gone: the fallback, although it does not exist either.
      {"Pictures", "C:\\Users\\Ann\\Pictures", ""},
      // The cloud folder itself is not inside a cloud folder.
      {"Videos", "C:\\Users\\Ann\\OneDrive", ""},
      // A relative value does not count, even when such a folder exists in the user folder.
      {"Music", "C:\\Users\\Ann\\Music", ""},
      // Read from the GUID-named value, not from "Downloads".
      {"Downloads", "F:\\Downloads", ""},
  };
  EXPECT_EQ(known_folders(), want);
  EXPECT_EQ(to_json(want[1]).dump(),
            R"({"name":"Documents","path":"C:\\Users\\Ann\\OneDrive - Example Co\\Documents",)"
            R"("cloud":"OneDrive - Example Co"})");
}

class AnnPcWithoutProfile : public AnnPc {
 protected:
  // Null removes the default description's Profile.
  AnnPcWithoutProfile() : AnnPc([](json& d) { d["known_folders"]["Profile"] = nullptr; }) {}
};

// The edit leaves the USERPROFILE variable in place, yet the user folder becomes C:\Users, so it
// is not taken from that variable. Fallbacks have no profile to hang on and shrink to "Pictures"
// and "Music", while Downloads still comes from its registry value.
TEST_F(AnnPcWithoutProfile, FallbacksAreBareNamesWhileTheUserFolderIsCUsers) {
  EXPECT_EQ(profile_folder(), "C:\\Users");
  auto known = known_folders();
  ASSERT_EQ(known.size(), 6u);
  EXPECT_EQ(known[2].path, "Pictures");
  EXPECT_EQ(known[4].path, "Music");
  EXPECT_EQ(known[5].path, "F:\\Downloads");
}

// Letter case matters: "documents" is refused. The path plays no part in these cases, so a dummy
// is given.
TEST(IsDocumentsOrDesktop, ExactNamesOnly) {
  EXPECT_TRUE(is_documents_or_desktop({"Documents", "x", ""}));
  EXPECT_TRUE(is_documents_or_desktop({"Desktop", "x", ""}));
  EXPECT_FALSE(is_documents_or_desktop({"documents", "x", ""}));
  EXPECT_FALSE(is_documents_or_desktop({"Downloads", "x", ""}));
}

struct DropboxCase {
  const char* what;
  const char* roaming;  // info.json under APPDATA; nullptr for none
  const char* local;    // info.json under LOCALAPPDATA; nullptr for none
  std::vector<std::string> want;
};

void PrintTo(const DropboxCase& c, std::ostream* os) { *os << c.what; }

class DropboxInfo : public ::testing::TestWithParam<DropboxCase> {};

TEST_P(DropboxInfo, AddsTheAccountsItNames) {
  testing::TempPc pc(json::parse(R"({"env": {
      "APPDATA": "C:\\Users\\Ann\\AppData\\Roaming",
      "LOCALAPPDATA": "C:\\Users\\Ann\\AppData\\Local"}})"));
  pc.mkdir("C:\\Users\\Ann\\Dropbox");
  pc.mkdir("C:\\Users\\Ann\\Dropbox (Work)");
  // Lets the relative_path case prove its point: "Dropbox" does exist from here, so leaving it out
  // must come from its being relative. Declared after pc, so the old working folder is back before
  // pc is destroyed.
  InFolder in_profile(pc.host("C:\\Users\\Ann"));
  const auto& c = GetParam();
  if (c.roaming) pc.write("C:\\Users\\Ann\\AppData\\Roaming\\Dropbox\\info.json", c.roaming);
  if (c.local) pc.write("C:\\Users\\Ann\\AppData\\Local\\Dropbox\\info.json", c.local);
  std::vector<std::string> paths;
  for (const auto& f : cloud_folders()) {
    if (f.provider == "dropbox") paths.push_back(f.path);
  }
  EXPECT_EQ(paths, c.want);
}

// Business stands first in the text, yet the personal folder is expected first, so file order does
// not decide. The j delimiter is needed because the text holds )" after "Work", which would end a
// plain raw string. The cases keep c_str() pointers into these strings, so they must live as long
// as the tests.
const std::string kBoth =
    R"j({"business": {"path": "C:\\Users\\Ann\\Dropbox (Work)"},
        "personal": {"path": "C:\\Users\\Ann\\Dropbox"}})j";
// Well-formed JSON naming a folder that exists; the padding alone is 1048576 bytes, so size is the
// one reason to refuse it.
const std::string kHuge = R"({"personal": {"path": "C:\\Users\\Ann\\Dropbox"}, "pad": ")" +
                          std::string(1u << 20, 'x') + "\"}";

// A bad member or file costs just itself: a wrong-typed personal path leaves business in force,
// and a broken Roaming file leaves Local in force. With the same text in both files, each folder
// is listed once, at its first place.
INSTANTIATE_TEST_SUITE_P(
    Variants, DropboxInfo,
    ::testing::Values(
        DropboxCase{"personal_before_business",
                    kBoth.c_str(),
                    nullptr,
                    {"C:\\Users\\Ann\\Dropbox", "C:\\Users\\Ann\\Dropbox (Work)"}},
        DropboxCase{"path_of_wrong_type_skips_that_member_only",
                    R"({"personal": {"path": 7}, "business": {"path": "C:\\Users\\Ann\\Dropbox"}})",
                    nullptr,
                    {"C:\\Users\\Ann\\Dropbox"}},
        DropboxCase{
            "member_not_an_object", R"({"personal": "C:\\Users\\Ann\\Dropbox"})", nullptr, {}},
        DropboxCase{"relative_path", R"({"personal": {"path": "Dropbox"}})", nullptr, {}},
        DropboxCase{"broken_roaming_file_then_local",
                    R"({"personal": {"path": )",
                    R"({"personal": {"path": "C:\\Users\\Ann\\Dropbox"}})",
                    {"C:\\Users\\Ann\\Dropbox"}},
        DropboxCase{"same_folder_in_both_listed_once",
                    kBoth.c_str(),
                    kBoth.c_str(),
                    {"C:\\Users\\Ann\\Dropbox", "C:\\Users\\Ann\\Dropbox (Work)"}},
        DropboxCase{"not_an_object", R"(["C:\\Users\\Ann\\Dropbox"])", nullptr, {}},
        DropboxCase{"over_one_mib", kHuge.c_str(), nullptr, {}},
        DropboxCase{
            "folder_missing", R"({"personal": {"path": "C:\\Users\\Ann\\Gone"}})", nullptr, {}}),
    [](const auto& info) { return std::string(info.param.what); });

struct RegCase {
  const char* what;
  json value;  // as the description holds it; null for no value
  std::optional<std::string> want;
};

void PrintTo(const RegCase& c, std::ostream* os) { *os << c.what; }

class RegText : public ::testing::TestWithParam<RegCase> {};

TEST_P(RegText, ReadsStringValues) {
  const auto& c = GetParam();
  json patch = {{"env", {{"USERPROFILE", "C:\\Users\\Ann"}, {"EMPTY", ""}}},
                {"registry", json::object()}};
  // The description's key starts with HKCU while the call below passes the path without it:
  // read_reg_text looks under the current user.
  if (!c.value.is_null()) patch["registry"]["HKCU\\Software\\Test\\Value"] = c.value;
  testing::TempPc pc(patch);
  EXPECT_EQ(read_reg_text("Software\\Test", "Value"), c.want);
}

json expand(const std::string& text) { return {{"type", "expand_sz"}, {"value", text}}; }

// Expansion comes before trimming and the blank check: " %EMPTY% " turns into two spaces and so
// counts as absent. Variable names match in any letter case. The explicit length 9 in up_to_nul
// keeps the text after the NUL, which a plain literal would lose. 1023 units are accepted and 1024
// refused; 1022 letters plus one emoji are 1023 characters but 1024 units, so they are refused.
INSTANTIATE_TEST_SUITE_P(
    Values, RegText,
    ::testing::Values(
        RegCase{"missing", nullptr, std::nullopt}, RegCase{"plain", "C:\\Data", "C:\\Data"},
        RegCase{"plain_not_expanded", "%USERPROFILE%\\x", "%USERPROFILE%\\x"},
        RegCase{"expanded", expand("%userprofile%\\Documents"), "C:\\Users\\Ann\\Documents"},
        RegCase{"unknown_variable_kept", expand("%NOPE%\\%USERPROFILE%"), "%NOPE%\\C:\\Users\\Ann"},
        RegCase{"unpaired_percent_kept", expand("%USERPROFILE%\\100%"), "C:\\Users\\Ann\\100%"},
        RegCase{"empty_variable", expand("C:\\%EMPTY%Data"), "C:\\Data"},
        RegCase{"trimmed", "\u00a0 C:\\Data \t", "C:\\Data"},
        RegCase{"blank_is_absent", "  \t ", std::nullopt},
        RegCase{"expanded_to_nothing", expand(" %EMPTY% "), std::nullopt},
        RegCase{"number_is_absent", json{{"type", "dword"}, {"value", 5}}, std::nullopt},
        RegCase{"up_to_nul", std::string("C:\\A\0C:\\B", 9), "C:\\A"},
        RegCase{"fits_the_buffer", std::string(1023, 'a'), std::string(1023, 'a')},
        RegCase{"too_long", std::string(1024, 'a'), std::nullopt},
        // U+1F600 takes two UTF-16 units.
        RegCase{"too_long_in_utf16_units", std::string(1022, 'a') + "\U0001F600", std::nullopt}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace hv
