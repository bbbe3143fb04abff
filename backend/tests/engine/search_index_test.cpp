#include "engine/search_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "caches/caches.h"
#include "engine/file_time.h"
#include "engine/text_arena.h"
#include "places/skip_rules.h"
#include "platform/clock.h"
#include "records/settings_file.h"
#include "testing/temp_pc.h"
#include "util/search_text.h"
#include "util/windows_names.h"

namespace hv {
namespace {

using nlohmann::json;

constexpr char kBackup[] = "E:\\Ann's Backup";
constexpr char kMarch[] = "E:\\Ann's Backup\\Older copies\\2024-03-05 02.07 PM";
constexpr char kJanuary[] = "E:\\Ann's Backup\\Older copies\\2024-01-10 09.00 AM";
constexpr int64_t kMarchTime = 1709647620;    // 2024-03-05 14:07 UTC
constexpr int64_t kJanuaryTime = 1704877200;  // 2024-01-10 09:00 UTC

uint64_t file_time(int64_t unix_seconds) {
  return static_cast<uint64_t>(unix_seconds) * 10'000'000 + 116'444'736'000'000'000ULL;
}

class SearchIndexTest : public ::testing::Test {
 protected:
  SearchIndexTest() {
    old_tz_ = std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    clear_search_index();
    // Builds a search starts in the background wait here until a test runs them.
    old_starter_ = set_index_build_starter(
        [this](std::function<void()> build) { held_builds_.push_back(std::move(build)); });
  }
  ~SearchIndexTest() override {
    set_index_build_starter(std::move(old_starter_));
    clear_search_index();
    if (old_tz_) {
      ::setenv("TZ", old_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  void save_place(std::string mode = "pick", std::vector<std::string> picked = {"Documents"}) {
    ASSERT_TRUE(update_settings([&](Settings& s) -> Result<void> {
      s.mode = mode;
      s.picked = picked;
      s.dest = Dest{"E:\\", PlaceKind::kRemovable, "Backup", ""};
      return {};
    }));
  }

  // A file in the backup with its last-write time.
  void put(const std::string& path, int64_t modified = 1'700'000'000, std::string content = "") {
    pc_.write(path, content);
    ASSERT_TRUE(platform::machine().set_last_write(path, file_time(modified)));
  }

  // The hits' relative paths, in order.
  static std::vector<std::string> paths(const json& reply) {
    std::vector<std::string> out;
    for (const auto& f : reply["files"]) out.push_back(f["path"]);
    return out;
  }

  // The answer once the index is built.
  json find(std::string_view query) {
    (void)search_index();
    auto reply = find_files(query);
    EXPECT_TRUE(reply) << reply.error();
    return reply ? json::parse(reply->dump()) : json();
  }

  // Runs the builds held back so far.
  void run_held_builds() {
    std::vector<std::function<void()>> builds = std::move(held_builds_);
    held_builds_.clear();
    for (auto& build : builds) build();
  }

  std::optional<std::string> old_tz_;
  IndexBuildStarter old_starter_;
  std::vector<std::function<void()>> held_builds_;
  testing::TempPc pc_;
};

TEST_F(SearchIndexTest, RanksHitsAndListsVersionsCurrentFirstThenNewestSet) {
  save_place();
  std::string docs = std::string(kBackup) + "\\Documents\\";
  put(docs + "Report.docx", 1'700'000'000, "now");
  put(docs + "Report 2023.docx", 1'700'000'500);
  put(docs + "Old report.docx", 1'700'000'900);
  put(std::string(kBackup) + "\\Reports\\summary.txt");
  put(std::string(kMarch) + "\\Documents\\Report.docx", 1'690'000'000, "march");
  put(std::string(kJanuary) + "\\Documents\\Report.docx", 1'680'000'000, "jan");

  json reply = find("report");
  EXPECT_EQ(paths(reply),
            (std::vector<std::string>{"Documents\\Report.docx", "Documents\\Report 2023.docx",
                                      "Documents\\Old report.docx"}));
  EXPECT_EQ(reply["total"], 3);
  EXPECT_EQ(reply["files"][0], json::parse(R"({
    "name": "Report.docx", "path": "Documents\\Report.docx",
    "folder": "C:\\Users\\Ann\\Documents", "in_latest": true,
    "versions": [
      {"path": "E:\\Ann's Backup\\Documents\\Report.docx", "when": 0, "size": 3,
       "modified": 1700000000, "current": true},
      {"path": "E:\\Ann's Backup\\Older copies\\2024-03-05 02.07 PM\\Documents\\Report.docx",
       "when": 1709647620, "size": 5, "modified": 1690000000, "current": false},
      {"path": "E:\\Ann's Backup\\Older copies\\2024-01-10 09.00 AM\\Documents\\Report.docx",
       "when": 1704877200, "size": 3, "modified": 1680000000, "current": false}]})"));
  // Key order is part of the reply.
  EXPECT_EQ(find_files("summary")->dump().substr(0, 39),
            R"({"files":[{"name":"summary.txt","path":)");

  // "report" is only in the folder of summary.txt, and "summary" nowhere in Report.docx.
  EXPECT_EQ(paths(find("report summary")), std::vector<std::string>{"Reports\\summary.txt"});
}

TEST_F(SearchIndexTest, RankRules) {
  save_place();
  std::string docs = std::string(kBackup) + "\\Documents\\";
  // Newer files would come first on time alone; the rank must win.
  put(docs + "my archive.tar.gz", 1'700'000'900);
  put(docs + "old archive\\archive list.txt", 1'700'000'800);
  put(docs + "archive.tar.gz", 1'700'000'000);
  put(docs + "tax.pdf");
  put(docs + "Tax Return.docx");
  put(docs + "notes.txt");
  struct Case {
    std::string query;
    std::vector<std::string> names;
  };
  for (const Case& c : std::vector<Case>{
           {"archive.tar", {"archive.tar.gz", "my archive.tar.gz"}},
           {"archive", {"archive list.txt", "archive.tar.gz", "my archive.tar.gz"}},
           // Quotes stay in the phrase, so nothing is the name itself; the name-start rule still
           // holds.
           {"\"archive.tar\"", {"archive.tar.gz", "my archive.tar.gz"}},
           {"archive old", {"archive list.txt"}},
           // A token may run from the folder into the name, but only a token in the name finds.
           {"archive\\archive list", {"archive list.txt"}},
           {"old archive\\arch", {}},
           {"ents\\tax", {}},
           {"ents\\tax pdf", {"tax.pdf"}},
           {"documents archive", {"my archive.tar.gz", "archive list.txt", "archive.tar.gz"}},
           {"TAX", {"tax.pdf", "Tax Return.docx"}},
           // Found by both tokens, counted once.
           {"tax.pdf tax", {"tax.pdf"}},
           {"  \u3000\t", {}},
           {"\"\" \"", {}},
       }) {
    json reply = find(c.query);
    std::vector<std::string> names;
    for (const auto& f : reply["files"]) names.push_back(f["name"]);
    EXPECT_EQ(names, c.names) << c.query;
    EXPECT_EQ(reply["total"], c.names.size()) << c.query;
  }
}

// Names are compared as the page shows them: a character the host name carries as U+F000 plus
// the character is that character, and letters match whatever their case and accents. Copies are
// still merged by their lower-cased path only.
TEST_F(SearchIndexTest, FindsNamesAsTheyAreShownWhateverTheirAccents) {
  save_place();
  pc_.mkdir(std::string(kBackup) + "\\Documents");
  const std::string docs = pc_.host(std::string(kBackup) + "\\Documents");
  int64_t modified = 1'700'000'000;
  for (const char* name : {"What?.txt", "Meeting 10:30.txt", "dot.", "back\\slash.txt",
                           "Resume.odt", "Résumé.odt", "Résumé – final.odt", "Café/menu.txt"}) {
    std::filesystem::path host = std::filesystem::path(docs) / name;
    std::filesystem::create_directories(host.parent_path());
    std::ofstream(host).put('x');
    // Each newer than the next, so that among equal ranks the earlier names come first.
    timespec times[2] = {{modified, 0}, {modified, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, host.c_str(), times, 0), 0);
    modified -= 100;
  }
  // An older copy whose name differs only in case belongs to the same file.
  pc_.mkdir(std::string(kMarch) + "\\Documents");
  std::ofstream(pc_.host(std::string(kMarch) + "\\Documents") + "/RÉSUMÉ.ODT").put('x');
  struct Case {
    std::string query;
    std::vector<std::string> names;
  };
  for (const Case& c : std::vector<Case>{
           {"What?", {"What?.txt"}},
           {"10:30", {"Meeting 10:30.txt"}},
           {"meeting 10:30.TXT", {"Meeting 10:30.txt"}},
           {"dot.", {"dot."}},
           {"dot", {"dot."}},
           {"back\\slash", {"back\\slash.txt"}},
           {"resume", {"Resume.odt", "Résumé.odt", "Résumé – final.odt"}},
           {"RÉSUMÉ final", {"Résumé – final.odt"}},
           {"cafe menu", {"menu.txt"}},
       }) {
    json reply = find(c.query);
    std::vector<std::string> names;
    for (const auto& f : reply["files"]) names.push_back(shown_name(f["name"].get<std::string>()));
    EXPECT_EQ(names, c.names) << c.query;
    EXPECT_EQ(reply["total"], c.names.size()) << c.query;
  }
  // The hit keeps the stored name, which is what a restore asks for.
  EXPECT_EQ(find("10:30")["files"][0]["name"], "Meeting 10\uF03A30.txt");
  json resume = find("résumé.odt")["files"][1];
  EXPECT_EQ(resume["name"], "Résumé.odt");
  EXPECT_EQ(resume["versions"].size(), 2u);

  auto index = *search_index();
  std::vector<std::string> keys;
  for (size_t i = 0; i < index->size(); ++i) keys.push_back(index->entry(i).key);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"documents\\back\uF05Cslash.txt", "documents\\café\\menu.txt",
                                      "documents\\dot\uF02E", "documents\\meeting 10\uF03A30.txt",
                                      "documents\\resume.odt", "documents\\résumé – final.odt",
                                      "documents\\résumé.odt", "documents\\what\uF03F.txt"}));
}

TEST_F(SearchIndexTest, CurrentCopyBeforeNewerOlderCopiesAndAtMost40Hits) {
  save_place();
  put(std::string(kBackup) + "\\Documents\\plan a.txt", 1'600'000'000);
  put(std::string(kMarch) + "\\Documents\\plan b.txt", 1'700'000'000);
  for (int i = 0; i < 43; ++i) {
    put(std::string(kBackup) + "\\Documents\\many\\plan " + std::to_string(100 + i) + ".txt",
        1'500'000'000 + i);
  }
  json reply = find("plan");
  EXPECT_EQ(reply["total"], 45);
  ASSERT_EQ(reply["files"].size(), 40u);
  // All rank 1: the 44 files of the current copy, newest first, before the deleted one.
  EXPECT_EQ(reply["files"][0]["name"], "plan a.txt");
  EXPECT_EQ(reply["files"][1]["name"], "plan 142.txt");
  EXPECT_EQ(reply["files"][39]["name"], "plan 104.txt");
  json deleted = find("plan b")["files"][0];
  EXPECT_FALSE(deleted["in_latest"]);
  EXPECT_EQ(deleted["versions"][0]["when"], kMarchTime);
}

TEST_F(SearchIndexTest, WhatTheIndexHoldsAndLeavesOut) {
  std::string b = kBackup;
  put(b + "\\Documents\\TAX.PDF", 1'700'000'000);
  put(std::string(kJanuary) + "\\Documents\\tax.pdf", 1'600'000'000);
  put(b + "\\a.txt.holvanta-copy");
  put(b + "\\b.txt.HOLVANTA-COPY");
  put(b + "\\.holvanta-lock");
  put(b + "\\Deep\\Older copies\\kept.txt");
  put(std::string(kMarch) + "\\gone.txt", 1'650'000'000);
  put(std::string(kJanuary) + "\\gone.txt", 1'640'000'000);
  put(b + "\\Older copies\\not a set\\stray.txt");
  pc_.mkdir(b + "\\Linked\\inside");
  put(b + "\\Linked\\inside\\deep.txt");
  std::filesystem::create_directory_symlink(pc_.host(b + "\\Linked"),
                                            pc_.host(b + "\\Documents\\link"));

  auto index = build_search_index(b, {});
  std::vector<std::string> keys;
  for (size_t i = 0; i < index->size(); ++i) keys.push_back(std::string(index->key(i)));
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"b.txt.holvanta-copy", "deep\\older copies\\kept.txt",
                                            "documents\\link", "documents\\tax.pdf", "gone.txt",
                                            "linked\\inside\\deep.txt"}));
  EXPECT_EQ(index->latest_count(), 5u);

  for (size_t i = 0; i < index->size(); ++i) {
    IndexEntry e = index->entry(i);
    if (e.key == "documents\\tax.pdf") {
      EXPECT_EQ(e.rel, "Documents\\TAX.PDF");
      EXPECT_EQ(e.name_start, 10u);
      EXPECT_TRUE(e.in_latest);
      EXPECT_EQ(e.versions,
                (std::vector<IndexVersion>{{b + "\\Documents\\TAX.PDF", 0, 0, 1'700'000'000},
                                           {std::string(kJanuary) + "\\Documents\\tax.pdf",
                                            kJanuaryTime, 0, 1'600'000'000}}));
    }
    if (e.key == "gone.txt") {
      EXPECT_FALSE(e.in_latest);
      ASSERT_EQ(e.versions.size(), 2u);
      EXPECT_EQ(e.versions[0].when, kMarchTime);
      EXPECT_EQ(e.versions[1].when, kJanuaryTime);
    }
  }
}

// Names and folders are kept once per letter case: copies whose folder or name differs in case
// are one entry, each version with its own path.
TEST_F(SearchIndexTest, ManyEmptyFoldersNeverUseUpTheOpenFileLimit) {
  // Read before the needle's folder ("a"), the last one listed being read first.
  const std::string b = "E:\\w";
  for (int i = 0; i < 1000; ++i) pc_.mkdir(b + "\\e" + std::to_string(1000 + i));
  put(b + "\\a\\needle.txt");
  rlimit before;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = std::min<rlim_t>(256, before.rlim_cur);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto index = build_search_index(b, {});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_EQ(search_files(*index, "needle", 40).total, 1u);
}

TEST_F(SearchIndexTest, CopiesDifferingInCaseShareTheirEntry) {
  std::string b = kBackup;
  put(b + "\\Docs\\Old\\Plan.txt", 1'700'000'000);
  put(b + "\\Docs\\Old\\other.txt");
  put(std::string(kMarch) + "\\DOCS\\old\\Plan.txt", 1'650'000'000);
  put(std::string(kJanuary) + "\\Docs\\Old\\PLAN.TXT", 1'640'000'000);
  auto index = build_search_index(b, {});
  ASSERT_EQ(index->size(), 2u);
  IndexEntry plan =
      index->entry(0).key == "docs\\old\\plan.txt" ? index->entry(0) : index->entry(1);
  EXPECT_EQ(plan.rel, "Docs\\Old\\Plan.txt");
  EXPECT_EQ(plan.name_start, 9u);
  EXPECT_EQ(
      plan.versions,
      (std::vector<IndexVersion>{
          {b + "\\Docs\\Old\\Plan.txt", 0, 0, 1'700'000'000},
          {std::string(kMarch) + "\\DOCS\\old\\Plan.txt", kMarchTime, 0, 1'650'000'000},
          {std::string(kJanuary) + "\\Docs\\Old\\PLAN.TXT", kJanuaryTime, 0, 1'640'000'000}}));
}

// Also when the keys are shared among scan threads, whose parts begin and end inside a run.
TEST_F(SearchIndexTest, AMatchNeverRunsFromOneKeyIntoTheNext) {
  // The keys q1, q10 ... q40 lie back to back: "q1q10q11...".
  for (int i = 1; i <= 40; ++i) put("E:\\w\\q" + std::to_string(i));
  auto index = build_search_index("E:\\w", {});
  const std::vector<size_t> whole = search_files(*index, "q", 40).entries;
  for (size_t per_thread : {kEntriesPerSearchThread, size_t{7}, size_t{1}}) {
    SCOPED_TRACE(per_thread);
    EXPECT_EQ(search_files(*index, "1q1", 40, per_thread).total, 0u);
    EXPECT_EQ(search_files(*index, "q1", 40, per_thread).total, 11u);
    EXPECT_EQ(search_files(*index, "0", 40, per_thread).total, 4u);
    SearchResult one = search_files(*index, "q40", 40, per_thread);
    ASSERT_EQ(one.entries.size(), 1u);
    EXPECT_EQ(index->rel(one.entries[0]), "q40");
    EXPECT_EQ(search_files(*index, "q", 3, per_thread).entries,
              std::vector<size_t>(whole.begin(), whole.begin() + 3));
    EXPECT_EQ(search_files(*index, "q", 40, per_thread).entries, whole);
  }
}

TEST_F(SearchIndexTest, WalkIsDepthFirstWithFilesBeforeFolders) {
  std::string root = "E:\\w";
  for (const char* f :
       {"a\\x.txt", "a\\sub\\y.txt", "b\\z.txt", "top.txt", "Skip\\no.txt", "c\\Skip\\yes.txt"}) {
    put(root + "\\" + f);
  }
  std::vector<std::string> rels;
  walk_files(root, "skip", [&](std::string_view rel_dir, std::vector<platform::FileInfo>& files) {
    for (const platform::FileInfo& f : files) {
      EXPECT_FALSE(f.is_dir());
      rels.push_back(join_rel(rel_dir, f.name));
    }
  });
  // Listing order is by name here; the folder found last is walked first.
  EXPECT_EQ(rels, (std::vector<std::string>{"top.txt", "c\\Skip\\yes.txt", "b\\z.txt", "a\\x.txt",
                                            "a\\sub\\y.txt"}));
}

TEST_F(SearchIndexTest, FolderOnThePcComesFromTheSources) {
  std::string b = kBackup;
  for (const char* f : {"Documents\\Taxes\\2023.pdf", "Documents\\notes.txt", "Desktop\\a.txt",
                        "a.txt", "Phones\\Ann's phone\\2024\\IMG_1.jpg", "Old\\x.txt"}) {
    put(b + "\\" + f);
  }
  auto folder_of = [&](const std::vector<Source>& sources, std::string_view rel) {
    auto index = build_search_index(b, sources);
    for (size_t i = 0; i < index->size(); ++i) {
      if (index->rel(i) == rel) return file_hit(*index, i).folder;
    }
    return std::string("(missing)");
  };
  std::vector<Source> docs = {{"C:\\Users\\Ann\\Documents", "Documents", std::nullopt}};
  EXPECT_EQ(folder_of(docs, "Documents\\Taxes\\2023.pdf"), "C:\\Users\\Ann\\Documents\\Taxes");
  EXPECT_EQ(folder_of(docs, "Documents\\notes.txt"), "C:\\Users\\Ann\\Documents");
  // No Source accounts for a folder no longer picked: its folder in the backup.
  EXPECT_EQ(folder_of(docs, "Old\\x.txt"), "E:\\Ann's Backup\\Old");
  EXPECT_EQ(folder_of(docs, "a.txt"), "E:\\Ann's Backup");

  std::vector<Source> whole = {{"C:\\Users\\Ann", "", std::nullopt},
                               {"D:\\Work\\Documents", "documents", std::nullopt}};
  EXPECT_EQ(folder_of(whole, "Desktop\\a.txt"), "C:\\Users\\Ann\\Desktop");
  EXPECT_EQ(folder_of(whole, "a.txt"), "C:\\Users\\Ann");
  EXPECT_EQ(folder_of(whole, "Old\\x.txt"), "C:\\Users\\Ann\\Old");
  // The longest matching rel wins, compared without case.
  EXPECT_EQ(folder_of(whole, "Documents\\Taxes\\2023.pdf"), "D:\\Work\\Documents\\Taxes");
  EXPECT_EQ(folder_of(whole, "Phones\\Ann's phone\\2024\\IMG_1.jpg"),
            "E:\\Ann's Backup\\Phones\\Ann's phone\\2024");
}

TEST_F(SearchIndexTest, ErrorsComeFromTheBackupPlaceEvenForAnEmptyQuery) {
  EXPECT_EQ(find_files("  ").error(), "Pick where the backup is kept first.");
  save_place();
  EXPECT_EQ(find_files("x").error(),
            "There is no backup in E:\\Ann's Backup yet. Click Back up now to "
            "make the first one.");
  put(std::string(kBackup) + "\\Documents\\x.txt");
  EXPECT_EQ(find("x")["total"], 1);
  pc_.machine().set_present('E', false);
  EXPECT_EQ(find_files("x").error(), "Backup is not plugged in.");
}

// A clock whose monotonic reading can clear the index cache, as a history record written while a
// build walks the backup would.
class ClearingClock : public platform::ManualClock {
 public:
  int64_t monotonic_ms() override {
    if (clear_on_read_) {
      clear_on_read_ = false;
      clear_search_index();
    }
    return ManualClock::monotonic_ms();
  }
  bool clear_on_read_ = false;
};

TEST_F(SearchIndexTest, CacheKeepsAnIndexForAnHourUntilCleared) {
  ClearingClock clock;
  platform::ScopedClock installed(clock);
  save_place();
  put(std::string(kBackup) + "\\Documents\\a.txt");
  auto first = *search_index();
  put(std::string(kBackup) + "\\Documents\\b.txt");
  clock.advance_ms(3599'999);
  EXPECT_EQ(*search_index(), first);
  clock.advance_ms(1);
  auto second = *search_index();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->size(), 2u);
  // A holder keeps its index after the cache lets go of it.
  clear_search_index();
  EXPECT_EQ(first->size(), 1u);
  auto third = *search_index();
  EXPECT_NE(third, second);
  EXPECT_EQ(*search_index(), third);

  // Another backup folder is never served from the cache.
  ASSERT_TRUE(update_settings([](Settings& s) -> Result<void> {
    s.dest->folder = "Other";
    return {};
  }));
  put("E:\\Other\\c.txt");
  EXPECT_EQ((*search_index())->folder(), "E:\\Other");
}

TEST_F(SearchIndexTest, AnIndexBuiltAheadServesTheNextSearch) {
  build_search_index_ahead();
  EXPECT_FALSE(search_index_slot().get<SearchIndex>());  // no place, nothing to build
  save_place();
  put(std::string(kBackup) + "\\Documents\\a.txt");
  pc_.machine().set_present('E', false);
  build_search_index_ahead();
  EXPECT_FALSE(search_index_slot().get<SearchIndex>());
  pc_.machine().set_present('E', true);
  build_search_index_ahead();
  auto ahead = search_index_slot().get<SearchIndex>();
  ASSERT_TRUE(ahead);
  EXPECT_EQ(ahead->value->size(), 1u);
  EXPECT_EQ(*search_index(), ahead->value);
}

TEST_F(SearchIndexTest, AnIndexBuiltAcrossAClearIsNotKept) {
  ClearingClock clock;
  platform::ScopedClock installed(clock);
  save_place();
  put(std::string(kBackup) + "\\Documents\\a.txt");
  // The clear lands after the walk, when the build reads the clock.
  clock.clear_on_read_ = true;
  auto during = *search_index();
  EXPECT_EQ(during->size(), 1u);
  EXPECT_FALSE(search_index_slot().get<SearchIndex>());
  auto next = *search_index();
  EXPECT_NE(next, during);
  EXPECT_EQ(*search_index(), next);
}

TEST_F(SearchIndexTest, ASearchNeverWaitsForABuildAndSaysWhenItIsIncomplete) {
  ClearingClock clock;
  platform::ScopedClock installed(clock);
  save_place();
  put(std::string(kBackup) + "\\Documents\\plan.txt");
  // No index yet: an empty answer that says so, and one build on its way however often asked.
  json waiting = json::parse(find_files("plan")->dump());
  EXPECT_EQ(waiting, json::parse(R"({"files": [], "total": 0, "complete": false})"));
  EXPECT_EQ(find_files("plan")->at("complete"), false);
  EXPECT_EQ(held_builds_.size(), 1u);
  run_held_builds();
  json done = json::parse(find_files("plan")->dump());
  EXPECT_EQ(done["total"], 1);
  EXPECT_EQ(done["complete"], true);

  // An index over an hour old still answers while its successor is built.
  put(std::string(kBackup) + "\\Documents\\plan b.txt");
  clock.advance_ms(3600'000);
  EXPECT_EQ(find_files("plan")->at("total"), 1);
  EXPECT_EQ(held_builds_.size(), 1u);
  run_held_builds();
  EXPECT_EQ(find_files("plan")->at("total"), 2);
  EXPECT_TRUE(held_builds_.empty());
}

// Texts are found by number across the arena's blocks, each ending where the next begins; an
// empty text is kept as one.
TEST(TextList, TextsAcrossBlocks) {
  TextList list;
  std::vector<std::string> texts;
  for (int i = 0; list.blocks().size() < 3; ++i) {
    texts.push_back(i % 7 == 0 ? "" : std::string(static_cast<size_t>(i % 500), 'a' + i % 26));
    EXPECT_EQ(list.add(texts.back()), texts.size() - 1);
  }
  list.shrink();
  ASSERT_EQ(list.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(list[i], texts[i]) << i;
  for (size_t b = 0; b < list.blocks().size(); ++b) {
    for (size_t i = list.first_in(b); i < list.first_in(b + 1); ++i) {
      ASSERT_EQ(list.block_of(i), b);
      ASSERT_EQ(list.in_block(b, i), texts[i]);
    }
  }
  EXPECT_EQ(list.first_in(list.blocks().size()), texts.size());
}

TEST(FileTime, UnixMillisecondsFromWindowsFileTimes) {
  constexpr uint64_t kEpoch = 116'444'736'000'000'000ULL;
  EXPECT_EQ(filetime_to_ms(kEpoch), 0);
  EXPECT_EQ(filetime_to_ms(kEpoch - 1), 0);
  EXPECT_EQ(filetime_to_ms(0), 0);
  EXPECT_EQ(filetime_to_ms(kEpoch + 19'999), 1);
  EXPECT_EQ(filetime_to_ms(kEpoch + 9'999), 0);
}

}  // namespace
}  // namespace hv
