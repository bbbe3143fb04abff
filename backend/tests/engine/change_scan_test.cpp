/*
 * Runs scan_changes on a temporary PC and checks the plan it returns: files to copy, copies whose
 * PC file is gone, problems and totals. A test lays out PC files and copies under E:\B, pins their
 * write times where these decide the result, scans, and compares paths relative to the backup.
 * Tests that need injected faults, or a clean start for each case, build their own TempPc, and the
 * tests of names differing in case wrap its machine in CasePlace. A scan may also delete leftover
 * partial copies, so some tests look at the disk afterwards.
 */
#include "engine/change_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <latch>
#include <system_error>
#include <thread>

#include "platform/machine.h"
#include "testing/forwarding_machine.h"
#include "testing/temp_pc.h"

namespace hv {
namespace {

using platform::attr::kOffline;
using platform::attr::kRecallOnDataAccess;

constexpr uint64_t kBaseTime = 133'500'000'000'000'000ULL;  // a Windows file time in 2024
// A file-time unit is 100 ns, so 2000 * kMs is 20'000'000 units, or 2 s.
constexpr uint64_t kMs = 10'000;                            // file-time units per ms

class ScanTest : public ::testing::Test {
 protected:
  // A PC file and, optionally, its copy in E:\B with a size and a time offset.
  void file(const std::string& rel, const std::string& content, uint64_t time = kBaseTime) {
    pc_.write("C:\\Users\\Ann\\Docs\\" + rel, content);
    // Comes after the write, which would otherwise leave the current time on the file.
    ASSERT_TRUE(platform::machine().set_last_write("C:\\Users\\Ann\\Docs\\" + rel, time));
  }
  void copy(const std::string& rel, const std::string& content, uint64_t time = kBaseTime) {
    pc_.write("E:\\B\\Docs\\" + rel, content);
    // With the default time a copy matches its PC file, so only a different size makes it count as
    // changed.
    ASSERT_TRUE(platform::machine().set_last_write("E:\\B\\Docs\\" + rel, time));
  }
  void online_only(const std::string& rel) {
    // Only the attributes change; the file keeps its size, which the scan reports as online-only
    // bytes. The file has to exist first.
    ASSERT_TRUE(platform::machine().set_attributes("C:\\Users\\Ann\\Docs\\" + rel,
                                                   kOffline | kRecallOnDataAccess));
  }
  ScanResult scan(bool cloud_fetch = true, std::vector<Source> sources = {}) {
    // The second field is the folder inside the backup, which is why the results of this default
    // Source begin with "Docs\\".
    if (sources.empty()) sources = {{"C:\\Users\\Ann\\Docs", "Docs", std::nullopt}};
    Locked<Progress> progress;
    auto result = scan_changes("E:\\B", sources, cloud_fetch, progress);
    EXPECT_EQ(progress.copy().title, "Looking for new and changed files");
    return result;
  }
  // Takes the whole path in the backup, including "Docs\\", and compares it exactly. An empty
  // result means that the file is not planned for copying.
  std::optional<FileToCopy> find(const ScanResult& r, const std::string& rel) {
    for (FileToCopy f : r.to_copy) {
      if (f.rel == rel) return f;
    }
    return std::nullopt;
  }

  testing::TempPc pc_;
};

TEST_F(ScanTest, DecidesFromSizeAndTimeAlone) {
  file("same.txt", "aaaa");
  // The contents differ but the sizes agree, so the scan calls the file unchanged without reading
  // it. FAT drives keep write times in steps of two seconds, so a narrower limit would copy the
  // same files again on each run.
  copy("same.txt", "bbbb", kBaseTime + 2000 * kMs);  // 2 s later: unchanged
  file("late.txt", "aaaa");
  copy("late.txt", "aaaa", kBaseTime + 2001 * kMs);  // 2.001 s: changed
  file("size.txt", "aaaaa");
  copy("size.txt", "aaaa");
  file("folder.txt", "a");
  // A folder is no copy of the file, so folder.txt counts as new, not as changed.
  pc_.mkdir("E:\\B\\Docs\\folder.txt");  // a folder where the copy should be
  file("new.txt", "abc");

  auto r = scan();
  ASSERT_EQ(r.to_copy.size(), 4u);
  EXPECT_FALSE(find(r, "Docs\\same.txt"));
  EXPECT_TRUE(find(r, "Docs\\late.txt")->changed);
  EXPECT_TRUE(find(r, "Docs\\size.txt")->changed);
  EXPECT_FALSE(find(r, "Docs\\folder.txt")->changed);
  EXPECT_FALSE(find(r, "Docs\\new.txt")->changed);
  EXPECT_EQ(r.new_files, 2u);
  EXPECT_EQ(r.changed_files, 2u);
  // Counts same.txt too, although it needs no copying.
  EXPECT_EQ(r.total_files, 5u);
  // Sums the sizes on the PC of late, size, folder and new: 13 bytes. The old copies these files
  // replace are not subtracted.
  EXPECT_EQ(r.needed_bytes, 4u + 5u + 1u + 3u);
  // The empty folder in the file's place stands for no folder of the PC.
  EXPECT_EQ(r.missing, std::vector<std::string>{"Docs\\folder.txt"});
}

TEST_F(ScanTest, OnlineOnlyFilesFollowTheFetchChoice) {
  file("cloud-new.txt", "12345");
  online_only("cloud-new.txt");
  file("cloud-old.txt", "1234567");
  copy("cloud-old.txt", "1");
  online_only("cloud-old.txt");

  auto off = scan(false);
  EXPECT_TRUE(off.to_copy.empty());
  // Both files are online-only, yet just one counts as left out: cloud-old.txt already has a copy,
  // if an outdated one.
  EXPECT_EQ(off.per_source[0].left_out, 1u);
  EXPECT_EQ(off.per_source[0].online_only, 2u);
  EXPECT_EQ(off.per_source[0].online_only_bytes, 12u);

  // The first scan only planned, so the second one starts from the same files. Now both are to be
  // fetched, and fetch_bytes is their full size, 5 + 7 = 12.
  auto on = scan(true);
  ASSERT_EQ(on.to_copy.size(), 2u);
  EXPECT_TRUE(find(on, "Docs\\cloud-new.txt")->fetch);
  EXPECT_TRUE(find(on, "Docs\\cloud-old.txt")->changed);
  EXPECT_EQ(on.fetch_files, 2u);
  EXPECT_EQ(on.fetch_bytes, 12u);
  EXPECT_EQ(on.per_source[0].left_out, 0u);
}

TEST_F(ScanTest, MissingFilesRuleAtItsBoundaries) {
  // Copies are held back from the missing list when more than 200 are gone and these are also more
  // than half. 200 of 300 is two thirds but not above 200, so it is listed; 201 of 402 is exactly
  // half, so it is listed as well; 201 of 401 passes both limits and gives one problem instead.
  struct Case {
    int gone, kept;
    bool listed;
  } cases[] = {{200, 100, true}, {201, 201, true}, {201, 200, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.gone) + " of " + std::to_string(c.gone + c.kept));
    // Each case gets a PC of its own, or copies from the case before would add to its counts.
    testing::TempPc pc;
    // The times are left as they fall: whether a kept file looks changed has no bearing on what is
    // missing.
    for (int i = 0; i < c.kept; ++i) {
      pc.write("C:\\D\\k" + std::to_string(i), "");
      pc.write("E:\\B\\k" + std::to_string(i), "");
    }
    for (int i = 0; i < c.gone; ++i) pc.write("E:\\B\\g" + std::to_string(i), "");
    Locked<Progress> progress;
    // An empty backup folder name puts the Source's files straight into the top of E:\B.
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
  // Ends exactly as a partial copy does, so the scan removes it and does not report it as missing.
  pc_.write("E:\\B\\half.txt.holvanta-copy", "x");
  pc_.write("E:\\B\\OTHER.TXT.HOLVANTA-COPY", "x");
  pc_.write("E:\\B\\Older copies\\2024-01-01 09.00 AM\\old.txt", "o");
  pc_.write("E:\\B\\Phones\\Ann's phone\\p.jpg", "p");
  // Belongs to the second Source. The first one covers the top of the backup and has no Docs
  // folder on the PC, so it must not take this copy for one of its own that is gone.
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
  // The sixth argument, false in this call, switches the deleting off; the first scan left it at
  // its default and did delete.
  EXPECT_TRUE(pc_.exists("E:\\B\\again.holvanta-copy"));
}

TEST_F(ScanTest, SourcesMissingOrInsideTheBackupAreSkipped) {
  // Lies in the folder of a Source that cannot be found. If that counted as an empty Source, a
  // drive that is merely unplugged would make all its copies look gone.
  pc_.write("E:\\B\\Docs\\keep.txt", "k");
  pc_.write("E:\\B\\Inner\\x.txt", "x");
  auto r =
      scan(true, {{"C:\\Nowhere", "Docs", std::nullopt}, {"E:\\B\\Inner", "In", std::nullopt}});
  // Skipped Sources keep their entry, so per_source can be read by the index of the Source.
  ASSERT_EQ(r.per_source.size(), 2u);
  EXPECT_TRUE(r.per_source[0].not_found);
  // A Source inside the backup exists on disk but is flagged the same way; only the problem text
  // tells the two apart.
  EXPECT_TRUE(r.per_source[1].not_found);
  EXPECT_EQ(r.problems, (std::vector<std::string>{
                            "C:\\Nowhere: this folder was not found, so it was skipped this time.",
                            "E:\\B\\Inner: this folder is inside the backup, so it was skipped."}));
  EXPECT_TRUE(r.missing.empty());
  EXPECT_TRUE(r.to_copy.empty());
}

TEST_F(ScanTest, CopiesOfFoldersNotWalkedOnThePcCountAsGone) {
  pc_.write("E:\\B\\Gone\\Deeper\\b.txt", "b");
  // The PC still has this file, but its folder is not walked, so the copy is treated like one
  // whose folder was deleted.
  pc_.write("C:\\D\\AppData\\Local\\c.txt", "c");  // skipped on the PC
  pc_.write("E:\\B\\AppData\\Local\\c.txt", "c");
  pc_.write("C:\\D\\Kept\\k.txt", "k");
  pc_.write("E:\\B\\kept\\K.TXT", "k");  // the same file, other case
  pc_.write("C:\\D\\f", "f");            // a file where the backup holds a folder
  pc_.write("E:\\B\\f\\old.txt", "o");
  Locked<Progress> progress;
  auto r = scan_changes("E:\\B", {{"C:\\D", "", std::nullopt}}, true, progress);
  // Sorted first, so that the test does not depend on the order of the walk.
  std::sort(r.missing.begin(), r.missing.end());
  EXPECT_EQ(r.missing, (std::vector<std::string>{"AppData\\Local\\c.txt", "Gone\\Deeper\\b.txt",
                                                 "f\\old.txt"}));
  // k.txt is paired with K.TXT: both hold one byte and were written moments apart, within the two
  // seconds allowed. Only f is left, and it is new because the backup has a folder of that name,
  // not a file.
  ASSERT_EQ(r.to_copy.size(), 1u);
  EXPECT_EQ(r.to_copy[0].rel, "f");
  EXPECT_FALSE(r.to_copy[0].changed);
}

TEST_F(ScanTest, CopiesUnderAFolderThatCouldNotBeListedStay) {
  // A folder inside the Source, then the Source's own folder, refusing to be listed.
  for (std::string locked : {"C:\\D\\Locked", "C:\\D"}) {
    SCOPED_TRACE(locked);
    // Makes listing this one folder fail with code 5, access denied; other folders still open.
    testing::TempPc pc(
        nlohmann::json{{"faults", {{{"path", locked}, {"op", "list"}, {"code", 5}}}}});
    pc.write("C:\\D\\Locked\\a.txt", "a");
    // Without a listing nobody can tell which of these are gone, so none may be reported, neither
    // gone.txt nor the one in a deeper folder. The leftover partial copy stays for the same
    // reason.
    for (const char* copy : {"a.txt", "gone.txt", "Deep\\b.txt", "half.holvanta-copy"}) {
      pc.write("E:\\B\\Locked\\" + std::string(copy), "x");
    }
    Locked<Progress> progress;
    auto r = scan_changes("E:\\B", {{"C:\\D", "", std::nullopt}}, true, progress);
    EXPECT_TRUE(r.missing.empty());
    // The one problem names the folder that refused, and the folders and copies below it add none
    // of their own.
    EXPECT_EQ(r.problems, std::vector<std::string>{locked + ": could not open this folder "
                                                            "(Access is denied. (os error 5))."});
    EXPECT_TRUE(pc.exists("E:\\B\\Locked\\half.holvanta-copy"));
  }
}

TEST_F(ScanTest, TheBackupsOwnFoldersAreNeverComparedWithThePc) {
  // The profile holds folders named like the backup's own; another Source's folder lies at the
  // top of the backup too. Nothing the backup keeps in them is ever gone from the PC.
  const std::string ann = "C:\\Users\\Ann\\";
  pc_.write(ann + "Phones\\Ann's phone\\mine.txt", "m");
  // Differs in letter case from the backup's own folder and still lands in it, so its copy is
  // looked up as "Older copies\\notes.txt".
  pc_.write(ann + "older COPIES\\notes.txt", "n");
  pc_.write("E:\\B\\Phones\\Ann's phone\\IMG_1.jpg", "p");
  pc_.write("E:\\B\\Phones\\Ann's phone\\IMG_2.jpg.holvanta-copy", "p");
  pc_.write("E:\\B\\Older copies\\2024-01-01 09.00 AM\\Desktop\\old.txt", "o");
  pc_.write("E:\\B\\Older copies\\notes.txt", "n");
  // The profile has no Projects folder, so the walk for the profile would take this Source's
  // copies for gone if it did not know whose they are.
  pc_.write("C:\\Projects\\plan.txt", "p");
  pc_.write("E:\\B\\Projects\\plan.txt", "p");
  // A plain leftover at the top, to show that the scan still reports missing files beside the
  // folders it passes over.
  pc_.write("E:\\B\\gone.txt", "g");
  for (const std::string& f :
       {ann + "older COPIES\\notes.txt", std::string("C:\\Projects\\plan.txt"),
        std::string("E:\\B\\Older copies\\notes.txt"), std::string("E:\\B\\Projects\\plan.txt")}) {
    // Gives each file and its copy the same time, so both pairs count as unchanged and mine.txt is
    // the only file left to copy.
    ASSERT_TRUE(platform::machine().set_last_write(f, kBaseTime));
  }
  auto r = scan(true,
                {{"C:\\Users\\Ann", "", std::nullopt}, {"C:\\Projects", "Projects", std::nullopt}});
  EXPECT_EQ(r.missing, std::vector<std::string>{"gone.txt"});
  // The PC's own files are still backed up, and found where they were put before.
  ASSERT_EQ(r.to_copy.size(), 1u);
  EXPECT_EQ(r.to_copy[0].rel, "Phones\\Ann's phone\\mine.txt");
  // Partial copies are cleared away only where a Source's copies are compared, not in the backup's
  // own folders.
  EXPECT_TRUE(pc_.exists("E:\\B\\Phones\\Ann's phone\\IMG_2.jpg.holvanta-copy"));
}

TEST_F(ScanTest, GoesOnWithoutReadAheadWhenNoThreadCanBeMade) {
  // Thirty folders with one new file and one gone copy each. Thirty gone copies stay well under
  // the limit of 200, so they are all listed.
  for (int i = 0; i < 30; ++i) {
    std::string n = std::to_string(i);
    file("f" + n + "\\a.txt", "new");
    copy("f" + n + "\\gone.txt", "old");
  }
  int asked = 0;
  // Throws what std::thread itself throws when the system has no thread to give.
  ThreadMaker refuse = [&](std::function<void()>) -> std::thread {
    ++asked;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  Locked<Progress> progress;
  std::vector<Source> sources = {{"C:\\Users\\Ann\\Docs", "Docs", std::nullopt}};
  auto alone = scan_changes("E:\\B", sources, true, progress, true, refuse);
  // After the first refusal the scan does not ask again; it does the work without extra threads.
  EXPECT_EQ(asked, 1);
  auto ahead = scan_changes("E:\\B", sources, true, progress);
  EXPECT_EQ(alone.to_copy.size(), 30u);
  EXPECT_EQ(alone.missing.size(), 30u);
  EXPECT_EQ(alone.to_copy.size(), ahead.to_copy.size());
  EXPECT_EQ(alone.missing.size(), ahead.missing.size());

  // A pool that got some of its threads runs on them.
  int started = 0;
  // Asks for three threads, but the second start throws, so the pool has to make do with the one
  // it got.
  AheadPool pool(3, [&](std::function<void()> body) {
    if (++started > 1) throw std::system_error(std::make_error_code(std::errc::not_enough_memory));
    return std::thread(std::move(body));
  });
  // Must stop the test on failure: with no thread to run the task, the wait on the latch could
  // block for good.
  ASSERT_EQ(pool.threads(), 1u);
  std::latch ran(1);
  Ahead<std::thread::id> task(pool, [&] {
    ran.count_down();
    return std::this_thread::get_id();
  });
  // Waits until the pool's thread has begun the task, so that take only collects a result and the
  // id is surely that of the other thread.
  ran.wait();
  EXPECT_NE(task.take(), std::this_thread::get_id());
}

// The machine under test, whose backup place can or cannot hold two names that differ only in
// letter case; everything else is the described machine's.
class CasePlace : public testing::ForwardingMachine {
 public:
  // Keeps a reference to the inner machine, which therefore has to outlive this object.
  CasePlace(platform::Machine& inner, bool both_fit)
      : ForwardingMachine(inner), both_fit_(both_fit) {}
  // Gives one answer for every path, so the PC side and the backup side are treated alike.
  bool names_differ_by_case(std::string_view) override { return both_fit_; }

 private:
  bool both_fit_;
};

// A file of that exact name, beside any whose name differs only in case.
void write_exact(testing::TempPc& pc, const std::string& dir, const std::string& name) {
  pc.mkdir(dir);
  // Goes through the host's path, since a PC path is matched without regard to case and could
  // reach the twin instead of making a second file.
  std::ofstream(pc.host(dir) + "/" + name) << "x";
  // All these files hold one byte and share one time, so any two that are paired count as
  // unchanged.
  ASSERT_TRUE(pc.machine().set_last_write(dir + "\\" + name, kBaseTime));
}

TEST(ScanCaseTwins, NamesPairExactlyFirstAndTwinsNeverShareACopy) {
  const std::string docs = "C:\\Users\\Ann\\Docs", copies = "E:\\B\\Docs";
  // Follows the full PC path of the twin that was left out.
  const std::string note =
      ": a file whose name differs only in letter case is already in the backup folder, and this "
      "one cannot be kept beside it there.";
  using Names = std::vector<std::string>;
  // pc and stored are the names on each side before the scan; the last three are the expected
  // results. An exact name is paired first, then a name that differs only in case may take a copy
  // nobody else claimed. With only index.html stored, Index.html is copied where both fit and left
  // out where one does. Where neither twin has an exact copy and one name fits, the first in byte
  // order wins: "Index.html" before "index.html", as capitals sort lower.
  struct Case {
    const char* what;
    bool both_fit;
    Names pc, stored, to_copy, missing, left_out;
  } cases[] = {
      {"first run", true, {"index.html", "Index.html"}, {}, {"Index.html", "index.html"}, {}, {}},
      {"first run", false, {"index.html", "Index.html"}, {}, {"Index.html"}, {}, {"index.html"}},
      {"both stored", true, {"index.html", "Index.html"}, {"index.html", "Index.html"}, {}, {}, {}},
      {"one stored", true, {"index.html", "Index.html"}, {"index.html"}, {"Index.html"}, {}, {}},
      {"one stored", false, {"index.html", "Index.html"}, {"index.html"}, {}, {}, {"Index.html"}},
      {"other stored", false, {"index.html", "Index.html"}, {"Index.html"}, {}, {}, {"index.html"}},
      {"third case stored",
       false,
       {"index.html", "Index.html"},
       {"INDEX.HTML"},
       {},
       {},
       {"index.html"}},
      {"a twin deleted",
       true,
       {"index.html"},
       {"index.html", "Index.html"},
       {},
       {"Index.html"},
       {}},
      {"renamed in case", true, {"index.html"}, {"Index.html"}, {}, {}, {}},
      {"renamed in case", false, {"index.html"}, {"Index.html"}, {}, {}, {}},
      // Names the same by full case folding, not only by lower-casing.
      {"folded", false, {"ärger.txt", "Ärger.txt"}, {}, {"Ärger.txt"}, {}, {"ärger.txt"}},
      {"folded", false, {"Straße.txt", "STRASSE.txt"}, {}, {"STRASSE.txt"}, {}, {"Straße.txt"}},
      {"folded", false, {"οδοσ.txt", "ΟΔΟΣ.txt"}, {}, {"ΟΔΟΣ.txt"}, {}, {"οδοσ.txt"}},
      {"renamed by folding", true, {"Straße.txt"}, {"STRASSE.txt"}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + (c.both_fit ? ", both names fit" : ", one name fits"));
    testing::TempPc pc;
    for (const auto& name : c.pc) write_exact(pc, docs, name);
    for (const auto& name : c.stored) write_exact(pc, copies, name);
    // Put in place once the files are written, and declared after pc so that it goes away before
    // the machine it refers to.
    platform::ScopedMachine place(std::make_unique<CasePlace>(pc.machine(), c.both_fit));
    Locked<Progress> progress;
    auto r = scan_changes("E:\\B", {{docs, "Docs", std::nullopt}}, true, progress);
    Names to_copy, missing, problems;
    // Drops the five characters of "Docs\\" to leave the bare name.
    for (const auto& f : r.to_copy) to_copy.push_back(f.rel.substr(5));
    for (const auto& m : r.missing) missing.push_back(m.substr(5));
    for (const auto& name : c.left_out) problems.push_back(docs + "\\" + name + note);
    // Byte order puts capitals first, as the table lists them. The missing list needs no sorting,
    // since no row expects more than one name there.
    std::sort(to_copy.begin(), to_copy.end());
    EXPECT_EQ(to_copy, c.to_copy);
    EXPECT_EQ(missing, c.missing);
    EXPECT_EQ(r.problems, problems);
    // A twin that is left out does not count as a file of the backup: the first run with one name
    // fitting gives 2 - 1 = 1.
    EXPECT_EQ(r.total_files, c.pc.size() - c.left_out.size());
  }
}

TEST(ScanCaseTwins, AFolderTwinIsLeftOutWholeWhereOneNameFits) {
  testing::TempPc pc;
  pc.write("C:\\D\\Pics\\a.jpg", "a");
  // Made through the host's path, so that pics becomes a second folder and not another name for
  // Pics.
  std::filesystem::create_directories(pc.host("C:\\D") + "/pics");
  std::ofstream(pc.host("C:\\D") + "/pics/b.jpg") << "b";
  platform::ScopedMachine place(std::make_unique<CasePlace>(pc.machine(), false));
  Locked<Progress> progress;
  auto r = scan_changes("E:\\B", {{"C:\\D", "", std::nullopt}}, true, progress);
  ASSERT_EQ(r.to_copy.size(), 1u);
  EXPECT_EQ(r.to_copy[0].rel, "Pics\\a.jpg");
  // One problem stands for the whole folder; b.jpg gets none of its own.
  EXPECT_EQ(r.problems, std::vector<std::string>{
                            "C:\\D\\pics: a folder whose name differs only in letter case is "
                            "already in the backup folder, and this one cannot be kept beside "
                            "it there."});
}

TEST_F(ScanTest, BackupFolderInsideABackedUpFolderIsNotWalked) {
  pc_.write("C:\\Data\\a.txt", "a");
  // Serves as the copy of C:\Data\a.txt, and its five bytes against one make that file due for
  // copying. If the walk went into the backup, this file would be planned too and each run would
  // copy the backup into itself.
  pc_.write("C:\\Data\\Backup\\a.txt", "older");
  Locked<Progress> progress;
  auto r = scan_changes("C:\\Data\\Backup", {{"C:\\Data", "", std::nullopt}}, true, progress);
  ASSERT_EQ(r.to_copy.size(), 1u);
  EXPECT_EQ(r.to_copy[0].rel, "a.txt");
  EXPECT_EQ(r.total_files, 1u);
}

}  // namespace
}  // namespace hv
