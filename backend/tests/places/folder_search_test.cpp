/*
 * Checks the search for folders by name: which queries count, where it looks, in what order hits
 * come, and when it stops early. The tests make folders on a pretend PC, call find_folders and
 * compare the paths in order. The finished flag tells a complete search from one cut short by the
 * number of hits, by time or by a drive that does not answer. Two helper types bring those last
 * cases about: a clock that moves at each look, and a machine whose drive D: hangs.
 */
#include "places/folder_search.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <memory>

#include "platform/clock.h"
#include "records/settings_file.h"
#include "testing/forwarding_machine.h"
#include "testing/temp_pc.h"
#include "util/strict_json.h"

namespace hv {
namespace {

using nlohmann::json;
using testing::TempPc;

// Keeps the order of the hits, so the comparisons below also check the order of the walk.
std::vector<std::string> paths_of(const FolderSearch& found) {
  std::vector<std::string> paths;
  for (const auto& f : found.folders) paths.push_back(f.path);
  return paths;
}

TEST(FolderSearch, ShortQueriesSearchNothing) {
  TempPc pc;
  pc.mkdir("C:\\Users\\Ann\\a");
  // Fewer than two characters are left once the blanks are trimmed, the wide space U+3000 among
  // them. Such a search counts as finished, even though a folder named "a" exists.
  for (const char* query : {"", "   ", "a", " a\t", "\u3000b\u3000"}) {
    EXPECT_EQ(find_folders(query), (FolderSearch{{}, true})) << query;
  }
  EXPECT_EQ(dump_compact(to_json(find_folders("x"))), R"({"folders":[],"finished":true})");
}

TEST(FolderSearch, WalksTheProfileThenFixedDrivesLevelByLevel) {
  TempPc pc(json::parse(R"({"drives": [
      {"letter": "C", "host": "C", "kind": "fixed"},
      {"letter": "D", "host": "D", "kind": "fixed"},
      {"letter": "E", "host": "E", "kind": "removable"}]})"));
  // One folder for each rule. Those under Windows, .hidden, AppData, node_modules, the hidden
  // Secret and Program Files must not turn up, nor the one on the removable E:. "Tax 2022" lacks
  // one of the words.
  for (const char* dir : {
           "C:\\Users\\Ann\\Documents\\Tax 2023",
           "C:\\Users\\Ann\\Documents\\Old\\2023 TAXES",
           "C:\\Users\\Ann\\Documents\\Tax 2022",
           "C:\\Users\\Ann\\Windows\\Tax 2023",
           "C:\\Users\\Ann\\.hidden\\Tax 2023",
           "C:\\Users\\Ann\\AppData\\Local\\Tax 2023",
           "C:\\Users\\Ann\\node_modules\\Tax 2023",
           "C:\\Users\\Ann\\Secret\\Tax 2023",
           "C:\\Program Files\\Tax 2023",
           "C:\\Holvanta Backup\\Tax 2023",
           "C:\\Projects\\Tax returns 2023",
           "D:\\HOLVANTA BACKUP\\Tax 2023",
           "D:\\Photos\\Tax 2023",
           "E:\\Tax 2023",
       }) {
    pc.mkdir(dir);
  }
  pc.write("C:\\Users\\Ann\\Documents\\tax 2023.txt");
  ASSERT_TRUE(pc.machine().set_attributes("C:\\Users\\Ann\\Secret", platform::attr::kHidden));
  ASSERT_TRUE(update_settings([](Settings& s) -> Result<void> {
    s.dest = Dest{"D:\\", PlaceKind::kFixed, "Data", ""};
    return {};
  }));

  // The query is split into words, and a name must hold them all, in any order and any case, also
  // as part of a longer word: "2023 TAXES" matches.
  auto found = find_folders(" tax  2023 ");
  EXPECT_TRUE(found.finished);
  // The profile comes first and is not repeated when C: is walked. "Tax 2023" lies one level
  // higher than "2023 TAXES" and so precedes it. The backup folder is passed over only on D:,
  // where the place is, so the one of that name on C: is found.
  EXPECT_EQ(paths_of(found), (std::vector<std::string>{
                                 "C:\\Users\\Ann\\Documents\\Tax 2023",
                                 "C:\\Users\\Ann\\Documents\\Old\\2023 TAXES",
                                 "C:\\Holvanta Backup\\Tax 2023",
                                 "C:\\Projects\\Tax returns 2023",
                                 "D:\\Photos\\Tax 2023",
                             }));
  EXPECT_EQ(found.folders[1].name, "2023 TAXES");
  EXPECT_EQ(found.folders[1].cloud, "");
}

TEST(FolderSearch, ProgramFolderIsSearchedWhenNoPlaceIsSet) {
  TempPc pc;
  pc.mkdir("C:\\Holvanta Backup\\Tax 2023");
  EXPECT_EQ(paths_of(find_folders("tax")),
            (std::vector<std::string>{"C:\\Holvanta Backup\\Tax 2023"}));
}

TEST(FolderSearch, StopsAtSixtyHits) {
  TempPc pc;
  // Exactly as many matches as the limit allows. Reaching it ends the search as not finished, even
  // though no further match exists; with 59 it runs to its end.
  for (int i = 0; i < 60; ++i) pc.mkdir("C:\\Users\\Ann\\Match " + std::to_string(i));
  auto full = find_folders("match");
  EXPECT_EQ(full.folders.size(), 60u);
  EXPECT_FALSE(full.finished);

  ASSERT_TRUE(pc.machine().remove_dir("C:\\Users\\Ann\\Match 0"));
  auto under = find_folders("match");
  EXPECT_EQ(under.folders.size(), 59u);
  EXPECT_TRUE(under.finished);
}

// A clock on which each look at the monotonic time takes a second.
class SlowLookClock : public platform::ManualClock {
 public:
  int64_t monotonic_ms() override {
    // The time is read before it is moved on, so the first look gives the start time and the next
    // one a second more.
    int64_t now = ManualClock::monotonic_ms();
    advance_ms(1000);
    return now;
  }
};

TEST(FolderSearch, StopsWhenMoreThanFourSecondsHavePassed) {
  TempPc pc(json::parse(R"({"known_folders": {"Profile": "C:\\P"}})"));
  pc.mkdir("C:\\P\\walk 1\\walk 2\\walk 3\\walk 4\\walk 5\\walk 6");
  SlowLookClock clock;
  platform::ScopedClock installed(clock);
  // Folders are listed at 1, 2, 3 and 4 s (still within the limit); the fifth look stops.
  auto found = find_folders("walk");
  EXPECT_FALSE(found.finished);
  // Each listing finds the one folder of the next level, so four listings give four hits: C:\\P
  // yields walk 1, and walk 3 yields walk 4. walk 4 itself is no longer listed.
  EXPECT_EQ(paths_of(found), (std::vector<std::string>{"C:\\P\\walk 1", "C:\\P\\walk 1\\walk 2",
                                                       "C:\\P\\walk 1\\walk 2\\walk 3",
                                                       "C:\\P\\walk 1\\walk 2\\walk 3\\walk 4"}));
}

// A PC whose volumes keep a time limit, and whose drive D: does not answer a listing of its root
// until the test lets it, as a stick whose driver hangs.
class HungDriveD : public testing::ForwardingMachine {
 public:
  using ForwardingMachine::ForwardingMachine;
  std::optional<std::chrono::milliseconds> volume_limit() override {
    return std::chrono::seconds(2);
  }
  R<std::vector<platform::FileInfo>> list_dir(std::string_view p, bool stored) override {
    // Only the root of D: blocks, on the thread that asked for it. Other paths go straight to the
    // wrapped machine.
    if (p == "D:\\") answer_->wait();
    return inner_.list_dir(p, stored);
  }
  void answer() { answer_->count_down(); }

 private:
  // Starts at one, so a single answer() opens it for good, for waiting and for later listings. A
  // second call would take the latch below zero, which std::latch does not allow.
  std::shared_ptr<std::latch> answer_ = std::make_shared<std::latch>(1);
};

TEST(FolderSearch, PassesOverADriveThatDoesNotAnswer) {
  TempPc pc(json::parse(R"({"drives": [
      {"letter": "C", "host": "C", "kind": "fixed"},
      {"letter": "D", "host": "D", "kind": "fixed"},
      {"letter": "E", "host": "E", "kind": "fixed"}]})"));
  for (const char* dir : {"C:\\Users\\Ann\\Tax", "D:\\Tax", "E:\\Tax"}) pc.mkdir(dir);
  auto owned = std::make_unique<HungDriveD>(pc.machine());
  HungDriveD* hung = owned.get();
  platform::ScopedMachine installed(std::move(owned));
  const std::vector<std::string> without_d = {"C:\\Users\\Ann\\Tax", "E:\\Tax"};
  // Searched again while a busy machine had a listing of C: or E: come too late too; D: is
  // passed over at once once its listing is stuck.
  FolderSearch found;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    // Searched on a thread of its own, so that a search that hangs fails the test instead of
    // hanging it.
    auto search = std::async(std::launch::async, [] { return find_folders("tax"); });
    // Generous: waiting for D:, the search would never come.
    if (search.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // Must come before FAIL, which returns from the test: the future of std::async waits in its
      // destructor for the search to end, and that would never happen with D: still stuck.
      hung->answer();
      FAIL() << "the search waited for D:";
    }
    found = search.get();
  } while (paths_of(found) != without_d && std::chrono::steady_clock::now() < give_up);
  EXPECT_EQ(paths_of(found), without_d);
  // Passing over a drive leaves the result incomplete, and the flag has to say so.
  EXPECT_FALSE(found.finished);

  // Once D: answers, it is searched again.
  hung->answer();
  // A search right after the answer may still pass over D:, so it is repeated until one is
  // complete.
  do {
    found = find_folders("tax");
  } while (!found.finished);
  EXPECT_EQ(paths_of(found),
            (std::vector<std::string>{"C:\\Users\\Ann\\Tax", "D:\\Tax", "E:\\Tax"}));
}

}  // namespace
}  // namespace hv
