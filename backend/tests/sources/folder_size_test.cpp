/*
 * Checks the size count of a folder and the folder dialog against a pretend Windows PC made by
 * TempPc. The size tests share one tree where skipped, linked and unlistable entries sit beside
 * three countable files, so a broken rule changes the sum. The dialog tests run from a table: each
 * case sets an answer or a cancel, then reads back what the dialog was asked.
 */
#include "sources/folder_size.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "testing/temp_pc.h"

namespace hv {

void PrintTo(const FolderSize& s, std::ostream* os) {
  *os << s.files << " files, " << s.bytes << " bytes";
}

namespace {

using nlohmann::json;

// Ann's user folder with files the backup takes, files and folders the skip rules leave out,
// links to elsewhere, a named pipe and a folder that cannot be listed.
class FolderSizeTest : public ::testing::Test {
 protected:
  // Listing Locked fails with code 5 although the folder is there, so its 6-byte file must not
  // reach the sum.
  FolderSizeTest()
      : pc_(json::parse(R"({"faults": [
          {"path": "C:\\Users\\Ann\\Locked", "op": "list", "code": 5}]})")) {
    pc_.write("C:\\Users\\Ann\\a.txt", "abc");
    pc_.write("C:\\Users\\Ann\\Docs\\b.txt", "hello");
    pc_.write("C:\\Users\\Ann\\Docs\\~$b.docx", "lock");
    pc_.write("C:\\Users\\Ann\\Docs\\Thumbs.db", "cache");
    pc_.write("C:\\Users\\Ann\\Docs\\c.txt.holvanta-copy", "partial");
    pc_.write("C:\\Users\\Ann\\AppData\\Roaming\\r.txt", "rr");
    pc_.write("C:\\Users\\Ann\\AppData\\Local\\big.bin", std::string(100, 'x'));
    pc_.write("C:\\Users\\Ann\\Locked\\secret.txt", "secret");
    pc_.write("C:\\Elsewhere\\huge.bin", std::string(1000, 'x'));
    // Targets are relative to the folder holding the link: Junction goes up two levels to
    // C:\Elsewhere, whose 1000 bytes would show in the sum if links were followed.
    link("../../Elsewhere", "C:\\Users\\Ann\\Junction");
    link("a.txt", "C:\\Users\\Ann\\link.txt");
    EXPECT_EQ(::mkfifo(pc_.host("C:\\Users\\Ann\\Docs\\pipe").c_str(), 0600), 0);
  }

  void link(const char* target, const char* win_path) {
    ASSERT_EQ(::symlink(target, pc_.host(win_path).c_str()), 0) << win_path;
  }

  testing::TempPc pc_;
};

TEST_F(FolderSizeTest, CountsWhatABackupWouldHold) {
  // a.txt has 3 bytes, b.txt 5 and r.txt 2: 10 bytes in 3 files.
  EXPECT_EQ(folder_size("C:\\Users\\Ann"), (FolderSize{10, 3}));
  EXPECT_EQ(folder_size("C:\\Users\\Ann\\"), (FolderSize{10, 3}));
}

TEST_F(FolderSizeTest, GivenFolderItselfIsNotJudgedBySkipRules) {
  // Counting from Ann leaves this folder out; named as the starting point, it gives its 100 bytes.
  EXPECT_EQ(folder_size("C:\\Users\\Ann\\AppData\\Local"), (FolderSize{100, 1}));
}

TEST_F(FolderSizeTest, NothingThereIsZero) {
  EXPECT_EQ(folder_size("C:\\Users\\Ann\\Gone"), (FolderSize{0, 0}));
  // A folder that cannot be listed gives the same zero as a missing one, not an error.
  EXPECT_EQ(folder_size("C:\\Users\\Ann\\Locked"), (FolderSize{0, 0}));
  EXPECT_EQ(folder_size("Q:\\"), (FolderSize{0, 0}));
}

TEST(FolderSizeJson, BytesThenFiles) {
  EXPECT_EQ(to_json(FolderSize{10, 3}).dump(), R"({"bytes":10,"files":3})");
}

struct PickCase {
  const char* what;
  json answer;  // the dialog's answer; null for a cancel
  std::optional<std::string> title, start;
  std::optional<std::string> want_start;  // where the dialog was asked to open
};

void PrintTo(const PickCase& c, std::ostream* os) { *os << c.what; }

class PickFolder : public ::testing::TestWithParam<PickCase> {};

TEST_P(PickFolder, ShowsTheDialogAndGivesItsAnswer) {
  const auto& c = GetParam();
  json patch = json::object();
  // A cancel is expressed by leaving the key out of the patch.
  if (!c.answer.is_null()) patch["folder_dialog"] = c.answer;
  testing::TempPc pc(patch);

  auto want = c.answer.is_null() ? std::nullopt : std::optional(c.answer.get<std::string>());
  EXPECT_EQ(pick_folder(c.title, c.start), want);
  auto calls = pc.machine().dialog_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].title, c.title);
  EXPECT_EQ(calls[0].start, c.want_start);
}

// In start_deleted the start folder does not exist, so the dialog still opens with its title but
// without a start.
INSTANTIATE_TEST_SUITE_P(
    Answers, PickFolder,
    ::testing::Values(PickCase{"chosen", "E:\\Projects", "Add a folder",
                               "C:\\Users\\Ann\\Documents", "C:\\Users\\Ann\\Documents"},
                      PickCase{"start_deleted", "E:\\Projects", "Add a folder",
                               "C:\\Users\\Ann\\Gone", std::nullopt},
                      PickCase{"cancelled", nullptr, std::nullopt, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace hv
