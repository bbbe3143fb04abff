#include "engine/change_scan.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/machine.h"
#include "testing/temp_pc.h"

namespace hv {
namespace {

using platform::attr::kOffline;
using platform::attr::kRecallOnDataAccess;

constexpr uint64_t kBaseTime = 133'500'000'000'000'000ULL;  // a Windows file time in 2024
constexpr uint64_t kMs = 10'000;                             // file-time units per ms

class ScanTest : public ::testing::Test {
 protected:
  // A PC file and, optionally, its copy in E:\B with a size and a time offset.
  void file(const std::string& rel, const std::string& content, uint64_t time = kBaseTime) {
    pc_.write("C:\\Users\\Ann\\Docs\\" + rel, content);
    ASSERT_TRUE(platform::machine().set_last_write("C:\\Users\\Ann\\Docs\\" + rel, time));
  }
  void copy(const std::string& rel, const std::string& content, uint64_t time = kBaseTime) {
    pc_.write("E:\\B\\Docs\\" + rel, content);
    ASSERT_TRUE(platform::machine().set_last_write("E:\\B\\Docs\\" + rel, time));
  }
  void online_only(const std::string& rel) {
    ASSERT_TRUE(platform::machine().set_attributes("C:\\Users\\Ann\\Docs\\" + rel,
                                                   kOffline | kRecallOnDataAccess));
  }
  ScanResult scan(bool cloud_fetch = true, std::vector<Source> sources = {}) {
    if (sources.empty()) sources = {{"C:\\Users\\Ann\\Docs", "Docs", std::nullopt}};
    Locked<Progress> progress;
    auto result = scan_changes("E:\\B", sources, cloud_fetch, progress);
    EXPECT_EQ(progress.copy().title, "Looking for new and changed files");
    return result;
  }
  const FileToCopy* find(const ScanResult& r, const std::string& rel) {
    for (const auto& f : r.to_copy) {
      if (f.rel == rel) return &f;
    }
    return nullptr;
  }

  testing::TempPc pc_;
};

TEST_F(ScanTest, DecidesFromSizeAndTimeAlone) {
  file("same.txt", "aaaa");
  copy("same.txt", "bbbb", kBaseTime + 2000 * kMs);  // 2 s later: unchanged
  file("late.txt", "aaaa");
  copy("late.txt", "aaaa", kBaseTime + 2001 * kMs);  // 2.001 s: changed
  file("size.txt", "aaaaa");
  copy("size.txt", "aaaa");
  file("folder.txt", "a");
  pc_.mkdir("E:\\B\\Docs\\folder.txt");  // a folder where the copy should be
  file("new.txt", "abc");

  auto r = scan();
  ASSERT_EQ(r.to_copy.size(), 4u);
  EXPECT_EQ(find(r, "Docs\\same.txt"), nullptr);
  EXPECT_TRUE(find(r, "Docs\\late.txt")->changed);
  EXPECT_TRUE(find(r, "Docs\\size.txt")->changed);
  EXPECT_FALSE(find(r, "Docs\\folder.txt")->changed);
  EXPECT_FALSE(find(r, "Docs\\new.txt")->changed);
  EXPECT_EQ(r.new_files, 2u);
  EXPECT_EQ(r.changed_files, 2u);
  EXPECT_EQ(r.total_files, 5u);
  EXPECT_EQ(r.needed_bytes, 4u + 5u + 1u + 3u);
  EXPECT_TRUE(r.missing.empty());
}

TEST_F(ScanTest, OnlineOnlyFilesFollowTheFetchChoice) {
  file("cloud-new.txt", "12345");
  online_only("cloud-new.txt");
  file("cloud-old.txt", "1234567");
  copy("cloud-old.txt", "1");
  online_only("cloud-old.txt");

  auto off = scan(false);
  EXPECT_TRUE(off.to_copy.empty());
  EXPECT_EQ(off.per_source[0].left_out, 1u);
  EXPECT_EQ(off.per_source[0].online_only, 2u);
  EXPECT_EQ(off.per_source[0].online_only_bytes, 12u);

  auto on = scan(true);
  ASSERT_EQ(on.to_copy.size(), 2u);
  EXPECT_TRUE(find(on, "Docs\\cloud-new.txt")->fetch);
  EXPECT_TRUE(find(on, "Docs\\cloud-old.txt")->changed);
  EXPECT_EQ(on.fetch_files, 2u);
  EXPECT_EQ(on.fetch_bytes, 12u);
  EXPECT_EQ(on.per_source[0].left_out, 0u);
}

TEST_F(ScanTest, MissingFilesRuleAtItsBoundaries) {
  struct Case {
    int gone, kept;
    bool listed;
  } cases[] = {{200, 100, true}, {201, 201, true}, {201, 200, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.gone) + " of " + std::to_string(c.gone + c.kept));
    testing::TempPc pc;
    for (int i = 0; i < c.kept; ++i) {
      pc.write("C:\\D\\k" + std::to_string(i), "");
      pc.write("E:\\B\\k" + std::to_string(i), "");
    }
    for (int i = 0; i < c.gone; ++i) pc.write("E:\\B\\g" + std::to_string(i), "");
    Locked<Progress> progress;
    auto r = scan_changes("E:\\B", {{"C:\\D", "", std::nullopt}}, true, progress);
    EXPECT_EQ(r.missing.size(), c.listed ? static_cast<size_t>(c.gone) : 0u);
    EXPECT_EQ(r.problems.size(), c.listed ? 0u : 1u);
    if (!c.listed) {
      EXPECT_EQ(r.problems[0],
                "C:\\D: 201 files seem to be missing from this folder on the PC, so their "
                "copies in the backup were left as they are.");
    }
  }
}

TEST_F(ScanTest, BackupSideLeftoversReservedNamesAndCase) {
  pc_.write("C:\\Users\\Ann\\Report.txt", "r");
  pc_.write("E:\\B\\report.TXT", "r");  // renamed on the PC in case only: still seen
  pc_.write("E:\\B\\half.txt.holvanta-copy", "x");
  pc_.write("E:\\B\\OTHER.TXT.HOLVANTA-COPY", "x");
  pc_.write("E:\\B\\Older copies\\2024-01-01 09.00 AM\\old.txt", "o");
  pc_.write("E:\\B\\Phones\\Ann's phone\\p.jpg", "p");
  pc_.write("E:\\B\\Docs\\d.txt", "d");
  pc_.write("C:\\Users\\Ann\\Documents\\d.txt", "d");
  pc_.write("E:\\B\\gone.txt", "g");
  std::vector<Source> sources = {{"C:\\Users\\Ann", "", std::nullopt},
                                 {"C:\\Users\\Ann\\Documents", "Docs", std::nullopt}};
  Locked<Progress> progress;
  auto r = scan_changes("E:\\B", sources, true, progress);
  EXPECT_EQ(r.missing, std::vector<std::string>{"gone.txt"});
  EXPECT_FALSE(pc_.exists("E:\\B\\half.txt.holvanta-copy"));
  EXPECT_TRUE(pc_.exists("E:\\B\\OTHER.TXT.HOLVANTA-COPY"));  // not ours exactly: left alone

  // The report's estimate deletes nothing.
  pc_.write("E:\\B\\again.holvanta-copy", "x");
  (void)scan_changes("E:\\B", sources, true, progress, false);
  EXPECT_TRUE(pc_.exists("E:\\B\\again.holvanta-copy"));
}

TEST_F(ScanTest, SourcesMissingOrInsideTheBackupAreSkipped) {
  pc_.write("E:\\B\\Docs\\keep.txt", "k");
  pc_.write("E:\\B\\Inner\\x.txt", "x");
  auto r = scan(true, {{"C:\\Nowhere", "Docs", std::nullopt}, {"E:\\B\\Inner", "In", std::nullopt}});
  ASSERT_EQ(r.per_source.size(), 2u);
  EXPECT_TRUE(r.per_source[0].not_found);
  EXPECT_TRUE(r.per_source[1].not_found);
  EXPECT_EQ(r.problems,
            (std::vector<std::string>{
                "C:\\Nowhere: this folder was not found, so it was skipped this time.",
                "E:\\B\\Inner: this folder is inside the backup, so it was skipped."}));
  EXPECT_TRUE(r.missing.empty());
  EXPECT_TRUE(r.to_copy.empty());
}

TEST_F(ScanTest, CopiesOfFoldersNotWalkedOnThePcCountAsGone) {
  testing::TempPc pc(nlohmann::json::parse(
      R"({"faults": [{"path": "C:\\D\\Locked", "op": "list", "code": 5}]})"));
  pc.write("C:\\D\\Locked\\a.txt", "a");
  pc.write("E:\\B\\Locked\\a.txt", "a");
  pc.write("E:\\B\\Gone\\Deeper\\b.txt", "b");
  pc.write("C:\\D\\AppData\\Local\\c.txt", "c");  // skipped on the PC
  pc.write("E:\\B\\AppData\\Local\\c.txt", "c");
  pc.write("C:\\D\\Kept\\k.txt", "k");
  pc.write("E:\\B\\kept\\K.TXT", "k");  // the same file, other case
  Locked<Progress> progress;
  auto r = scan_changes("E:\\B", {{"C:\\D", "", std::nullopt}}, true, progress);
  std::sort(r.missing.begin(), r.missing.end());
  EXPECT_EQ(r.missing, (std::vector<std::string>{"AppData\\Local\\c.txt", "Gone\\Deeper\\b.txt",
                                                 "Locked\\a.txt"}));
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_EQ(r.problems[0], "C:\\D\\Locked: could not open this folder (Access is denied. (os error 5)).");
}

TEST_F(ScanTest, BackupFolderInsideABackedUpFolderIsNotWalked) {
  pc_.write("C:\\Data\\a.txt", "a");
  pc_.write("C:\\Data\\Backup\\a.txt", "older");
  Locked<Progress> progress;
  auto r = scan_changes("C:\\Data\\Backup", {{"C:\\Data", "", std::nullopt}}, true, progress);
  ASSERT_EQ(r.to_copy.size(), 1u);
  EXPECT_EQ(r.to_copy[0].rel, "a.txt");
  EXPECT_EQ(r.total_files, 1u);
}

}  // namespace
}  // namespace hv
