/*
 * Checks the log against real files: the level filter, one line per message, moving full files
 * aside, appending after a reopen, and several threads writing at once. The fixture makes a fresh
 * temporary folder for each test, and open_log_file creates the state folder inside it. The open
 * file and the level are shared state that outlasts a test, so the destructor resets both.
 */
#include "util/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace hv {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text, so the checks on its lines fail instead.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A log file in a temporary folder of its own; the log goes back to standard error only after.
class LogFile : public ::testing::Test {
 protected:
  LogFile() {
    std::string pattern = (fs::temp_directory_path() / "hv-log-XXXXXX").string();
    // mkdtemp overwrites the six X's in place with the name it picked, so it needs a writable
    // buffer.
    folder_ = ::mkdtemp(pattern.data());
  }
  ~LogFile() override {
    close_log_file();
    set_log_level(LogLevel::kInfo);
    fs::remove_all(folder_);
  }
  // The suffix picks an older file: ".1" is the newest of those, ".2" the one before it.
  fs::path file(const std::string& suffix = "") const {
    return folder_ / "state" / (std::string(kLogFileName) + suffix);
  }

  fs::path folder_;
};

TEST_F(LogFile, KeepsLinesAtOrAboveTheLevelEachOnOneLine) {
  ASSERT_TRUE(open_log_file((folder_ / "state").string()));
  log_info("the scheduler started");
  log_line(LogLevel::kDebug, "too fine to keep");
  log_error("the look failed:\nsecond line\r\n");
  set_log_level(LogLevel::kWarning);
  log_info("dropped as well");
  log_warning("kept");

  std::vector<std::string> lines = lines_of(read(file()));
  ASSERT_EQ(lines.size(), 3u) << read(file());
  EXPECT_TRUE(lines[0].ends_with(" info: the scheduler started")) << lines[0];
  // Each \r or \n becomes one space, which is why the trailing pair leaves two.
  EXPECT_TRUE(lines[1].ends_with(" error: the look failed: second line  ")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(" warning: kept")) << lines[2];
  // An ISO time in UTC leads each line.
  EXPECT_EQ(lines[0].find('T'), 10u);
  // Ten characters of date, the T and twelve of time put the Z at 23.
  EXPECT_EQ(lines[0].find("Z "), 23u);
}

TEST_F(LogFile, AFullFileMovesAsideAndOnlyTheNewestOlderFilesStay) {
  // Each line is 41 bytes: four fill a file.
  ASSERT_TRUE(open_log_file((folder_ / "state").string(), {.max_bytes = 200, .older_files = 2}));
  // Four lines take 164 bytes and a fifth would make 205, over the limit. So 1028 and 1029 end up
  // in the current file, 1024 to 1027 in ".1" and 1020 to 1023 in ".2".
  for (int i = 0; i < 30; ++i) log_info("line " + std::to_string(1000 + i));

  std::vector<std::string> newest = lines_of(read(file()));
  std::vector<std::string> older = lines_of(read(file(".1")));
  std::vector<std::string> oldest = lines_of(read(file(".2")));
  ASSERT_FALSE(newest.empty());
  EXPECT_TRUE(newest.back().ends_with("line 1029"));
  for (const fs::path& f : {file(), file(".1"), file(".2")}) EXPECT_LE(fs::file_size(f), 200u);
  EXPECT_FALSE(fs::exists(file(".3")));
  // The three files hold the last lines written, in order, with none missing between them.
  std::vector<std::string> kept = oldest;
  kept.insert(kept.end(), older.begin(), older.end());
  kept.insert(kept.end(), newest.begin(), newest.end());
  ASSERT_GE(kept.size(), 3u);
  for (size_t i = 0; i < kept.size(); ++i) {
    // With 10 lines kept, the first must be 1030 - 10 + 0 = 1020.
    EXPECT_TRUE(kept[i].ends_with("line " + std::to_string(1030 - kept.size() + i))) << kept[i];
  }
}

TEST_F(LogFile, ReopeningAppendsAndCountsWhatIsAlreadyThere) {
  ASSERT_TRUE(open_log_file((folder_ / "state").string(), {.max_bytes = 100, .older_files = 1}));
  log_info("first run");
  close_log_file();
  ASSERT_TRUE(open_log_file((folder_ / "state").string(), {.max_bytes = 100, .older_files = 1}));
  log_info("second run");
  // The first two lines take 41 and 42 bytes, so 41 more would pass 100 and the file moves aside.
  // Counting only from the reopen would give 83 and no move.
  log_info("third run");
  EXPECT_EQ(lines_of(read(file(".1"))).size(), 2u);
  EXPECT_EQ(lines_of(read(file())).size(), 1u);
}

TEST_F(LogFile, LinesFromManyThreadsStayWhole) {
  ASSERT_TRUE(open_log_file((folder_ / "state").string()));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) log_info("thread " + std::to_string(t) + " says hello");
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<std::string> lines = lines_of(read(file()));
  ASSERT_EQ(lines.size(), 200u);
  for (const std::string& line : lines) {
    // The level follows 24 characters of time, so a line mixed with another would miss this
    // position or the ending.
    EXPECT_TRUE(line.ends_with(" says hello") && line.find(" info: thread ") == 24) << line;
  }
}

TEST_F(LogFile, AFolderThatCannotBeMadeLeavesStandardErrorOnly) {
  // A plain file where a parent folder is needed makes creating the state folder fail.
  std::ofstream(folder_ / "plain") << "a file, not a folder";
  EXPECT_FALSE(open_log_file((folder_ / "plain" / "state").string()));
  log_error("still said");  // to standard error; must not fail
  EXPECT_FALSE(fs::exists(folder_ / "plain" / "state"));
}

}  // namespace
}  // namespace hv
