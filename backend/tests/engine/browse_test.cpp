/*
 * Checks that a path handed in stays within the backup folder, and that the folder is listed as
 * JSON in a fixed shape and order. Each listing test lays out files on the fixture's temporary PC,
 * saves the backup place in the settings, then calls browse, which takes its root from those
 * settings. Replies are parsed and compared by field, refusals and failures by their whole
 * message. The place has to be saved before a listing can work; one test leaves that out to see
 * the answer.
 */
#include "engine/browse.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "records/settings_file.h"
#include "testing/temp_pc.h"

namespace hv {
namespace {

using nlohmann::json;

// Has to match the root that browse works out from the place saved in save_place, since replies
// are compared with it.
constexpr char kBackup[] = "E:\\Ann's Backup";

TEST(ResolveInBackup, AcceptsOnlyPathsInsideWithoutClimbing) {
  struct Case {
    const char* path;
    bool ok;
  };
  // The check goes by the parts of the path, not by where it would end up: "a\\.." would lead back
  // to the root itself and is refused all the same. "Ann's Backup2" starts with the root's text
  // but has no separator after it, so a plain prefix test would let it in.
  for (const Case& c : {
           Case{"E:\\Ann's Backup", true},
           Case{"e:\\ann's backup\\", true},
           Case{"E:\\ANN'S BACKUP\\Documents\\a.txt", true},
           Case{"E:\\Ann's Backup\\.\\Documents", false},
           Case{"E:\\Ann's Backup\\.\xEF\x80\xAE\\Windows", false},  // ".." on the host
           Case{"E:\\Ann's Backup\\..\\Windows", false},
           Case{"E:\\Ann's Backup\\a/../../Windows", false},
           Case{"E:\\Ann's Backup\\a\\..", false},
           Case{"E:\\Ann's Backup2\\x", false},
           Case{"E:\\Ann's Backup/Documents", false},
           Case{"E:\\", false},
           Case{"Ann's Backup\\x", false},
           Case{"", false},
       }) {
    auto r = resolve_in_backup(kBackup, c.path);
    if (c.ok) {
      // An accepted path comes back exactly as passed, with its letter case and trailing
      // backslash.
      EXPECT_EQ(r.value_or("(refused)"), c.path);
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), "That is not in the backup.");
    }
  }
  // Case is compared fully, not only A-Z.
  EXPECT_TRUE(resolve_in_backup("E:\\ÄRGER", "E:\\ärger\\x"));
}

class BrowseTest : public ::testing::Test {
 protected:
  void save_place() {
    ASSERT_TRUE(update_settings([](Settings& s) -> Result<void> {
      s.dest = Dest{"E:\\", PlaceKind::kRemovable, "Backup", ""};
      return {};
    }));
  }
  static std::vector<std::string> names(const json& reply) {
    std::vector<std::string> out;
    for (const auto& e : reply["entries"]) out.push_back(e["name"]);
    return out;
  }
  // Parsing the text again gives a json whose keys are sorted, so key order plays no part in these
  // comparisons.
  json listed(std::string_view path) {
    auto reply = browse(path);
    EXPECT_TRUE(reply) << reply.error();
    return reply ? json::parse(reply->dump()) : json();
  }
  testing::TempPc pc_;
};

TEST_F(BrowseTest, FoldersFirstThenByLowerCasedName) {
  save_place();
  std::string b = kBackup;
  for (const char* d : {"Zeta", "alpha", "Beta"}) pc_.mkdir(b + "\\" + d);
  pc_.write(b + "\\b.txt", "bb");
  pc_.write(b + "\\A.txt", "a");
  // Partial copies are hidden by the exact, lower-case ending only: this one is left out of the
  // listing, while y.HOLVANTA-COPY is shown.
  pc_.write(b + "\\x.holvanta-copy");
  pc_.write(b + "\\y.HOLVANTA-COPY");
  pc_.write(b + "\\.holvanta-lock");
  pc_.write(b + "\\Older copies\\2024-01-01 09.00 AM\\old.txt");
  pc_.mkdir("E:\\Elsewhere");
  std::filesystem::create_directory_symlink(pc_.host("E:\\Elsewhere"), pc_.host(b + "\\Link"));
  // The first number is 1970-01-01 as a Windows file time, the second 1'700'000'000.9999999
  // seconds in units of 100 ns. The reply gives 1700000000, so the fraction is cut off, not
  // rounded.
  ASSERT_TRUE(platform::machine().set_last_write(
      b + "\\b.txt", 116'444'736'000'000'000ULL + 17'000'000'009'999'999ULL));

  json reply = listed("");
  EXPECT_EQ(reply["root"], b);
  EXPECT_EQ(reply["path"], b);
  // Links are never listed: the backup does not make them, and browsing does not follow them.
  EXPECT_EQ(names(reply), (std::vector<std::string>{"alpha", "Beta", "Older copies", "Zeta",
                                                    "A.txt", "b.txt", "y.HOLVANTA-COPY"}));
  // Index 5 follows four folders and A.txt.
  EXPECT_EQ(reply["entries"][5], json::parse(R"({"name": "b.txt",
      "path": "E:\\Ann's Backup\\b.txt", "is_dir": false, "size": 2, "modified": 1700000000})"));
  EXPECT_EQ(reply["entries"][0]["size"], 0);
  // Looks at the raw text, because parsing loses the order in which the keys were written.
  EXPECT_EQ(browse("")->dump().substr(0, 7), R"({"root")");
}

TEST_F(BrowseTest, PathsAsPassedAndTheirErrors) {
  save_place();
  pc_.write(std::string(kBackup) + "\\Documents\\a.txt");
  pc_.mkdir(std::string(kBackup) + "\\Empty");

  json same = listed("e:\\ann's backup\\");
  EXPECT_EQ(same["path"], "e:\\ann's backup\\");
  EXPECT_EQ(names(same), (std::vector<std::string>{"Documents", "Empty"}));
  // The folder is found in spite of its letter case, and the paths of its entries are built on the
  // spelling passed in, not on the one on disk.
  json docs = listed("E:\\ANN'S BACKUP\\documents");
  EXPECT_EQ(docs["entries"][0]["path"], "E:\\ANN'S BACKUP\\documents\\a.txt");
  EXPECT_EQ(listed(std::string(kBackup) + "\\Empty")["entries"], json::array());

  EXPECT_EQ(browse("E:\\Ann's Backup\\..\\Windows").error(), "That is not in the backup.");
  // A path inside the backup that cannot be listed gives the system's own error, unlike one that
  // is refused.
  EXPECT_EQ(browse(std::string(kBackup) + "\\Documents\\a.txt").error(),
            "Could not open E:\\Ann's Backup\\Documents\\a.txt: The directory "
            "name is invalid. "
            "(os error 267)");
  EXPECT_EQ(browse(std::string(kBackup) + "\\Gone").error(),
            "Could not open E:\\Ann's Backup\\Gone: The system cannot find the "
            "file specified. "
            "(os error 2)");
}

TEST_F(BrowseTest, NeverLooksThroughALinkInTheBackup) {
  save_place();
  std::string b = kBackup;
  pc_.write(b + "\\Docs\\a.txt");
  pc_.write("E:\\Private\\Inner\\secret.txt");
  std::filesystem::create_directory_symlink(pc_.host("E:\\Private"), pc_.host(b + "\\Docs\\Dir"));
  std::filesystem::create_directory_symlink(pc_.host("E:\\Private"), pc_.host(b + "\\Linked"));

  EXPECT_EQ(names(listed(b + "\\Docs")), std::vector<std::string>{"a.txt"});
  // Covers the link itself, another letter case with a trailing backslash, a folder beyond the
  // link, and a link deeper down. The last path also holds a "." part, which is refused by itself.
  for (std::string through : {b + "\\Linked", b + "\\linked\\", b + "\\Linked\\Inner",
                              b + "\\Docs\\Dir", b + "\\Docs\\.\\Dir\\Inner"}) {
    EXPECT_EQ(browse(through).error(), "That is not in the backup.") << through;
  }
  // A missing part is no link: the listing tells what is wrong.
  EXPECT_EQ(browse(b + "\\Gone\\x").error(),
            "Could not open E:\\Ann's Backup\\Gone\\x: The system cannot find the path "
            "specified. (os error 3)");
}

TEST_F(BrowseTest, NoPlaceOrNoBackupYet) {
  EXPECT_EQ(browse("").error(), "Pick where the backup is kept first.");
  save_place();
  // The place is known now, but no backup folder exists there, which calls for a different
  // message.
  EXPECT_EQ(browse("").error(),
            "There is no backup in E:\\Ann's Backup yet. "
            "Click Back up now to make the first one.");
}

}  // namespace
}  // namespace hv
