/*
 * Checks the history of runs and the record of recently copied files by writing and reading them
 * on a TempPc, comparing values as well as exact file text. append_history reads the file, puts
 * the new run in front, cuts the list and replaces the file, while load_history turns an
 * unreadable file into an empty list. Damaged bytes are set aside under a name stamped with local
 * time, so those tests fix both clock and zone before they write. The last test covers clearing
 * temporary files left beside these records.
 */
#include "records/history.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "caches/caches.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "records/record_file.h"
#include "testing/temp_pc.h"
#include "testing/zone_guard.h"

namespace hv {
namespace {

constexpr char kDataDir[] = "C:\\Users\\Ann\\AppData\\Roaming\\Holvanta Backup";
constexpr char kHistoryFile[] = "C:\\Users\\Ann\\AppData\\Roaming\\Holvanta Backup\\history.json";
constexpr char kRecentFile[] = "C:\\Users\\Ann\\AppData\\Roaming\\Holvanta Backup\\recent.json";

// The time serves as the run's identity in the tests. kind and place stay at their defaults, and
// 1.5 is exact in binary, so equality holds after a round trip.
hv::Run numbered_run(int64_t when) {
  hv::Run run;
  run.when = when;
  run.ok = true;
  run.message = "Finished";
  run.dest = "E:\\";
  run.seconds = 1.5;
  return run;
}

// Values that strain the writer and reader: a negative time, the largest 64-bit count, quotes, a
// line break, a tab, a control character and non-ASCII text. The phone's bytes are left out and
// are written as 0.
hv::Run full_run() {
  return hv::Run{.when = -1,
                 .ok = false,
                 .kind = RunKind::kPhone,
                 .message = "Could not read \"E:\\Backup\":\nAccess is denied. (os error 5)",
                 .dest = "Ünïcødé 日本 📷",
                 .snapshot = "",
                 .files_new = 18446744073709551615ull,
                 .files_changed = 2,
                 .total_files = 3,
                 .total_bytes = 4,
                 .bytes_added = 5,
                 .seconds = 83.5,
                 .problems = {"C:\\a\tb", std::string("ctl\x1f")},
                 .ejected = true,
                 .phones = {PhoneRun{.name = "Pixel",
                                     .files = 7,
                                     .oldest = "2020-01",
                                     .newest = "",
                                     .folder = "E:\\B\\Phones\\Pixel",
                                     .problem = "",
                                     .errors = {"x"}}},
                 .place = "E:\\Backup"};
}

TEST(History, MissingFileIsEmptyAndTheFirstAppendCreatesIt) {
  testing::TempPc pc;
  EXPECT_TRUE(load_history().empty());
  append_history(numbered_run(10));
  EXPECT_EQ(load_history(), std::vector<hv::Run>{numbered_run(10)});
  // Compact text with keys in a fixed order. place is missing because the run does not set it, and
  // a backup's kind is the empty text.
  EXPECT_EQ(pc.read(kHistoryFile),
            R"([{"when":10,"ok":true,"kind":"","message":"Finished","dest":"E:\\","snapshot":"",)"
            R"("files_new":0,"files_changed":0,"total_files":0,"total_bytes":0,"bytes_added":0,)"
            R"("seconds":1.5,"problems":[],"ejected":false,"phones":[]}])");
}

TEST(History, NewestFirstAndCappedAt500) {
  testing::TempPc pc;
  std::vector<hv::Run> runs;
  // Counts down because the file holds the newest first; writing the 500 at once puts it exactly
  // at the cap before the append.
  for (int i = 500; i >= 1; --i) runs.push_back(numbered_run(i));
  pc.write(kHistoryFile, serialize_runs(runs));
  ASSERT_EQ(load_history().size(), 500u);

  append_history(numbered_run(501));
  std::vector<hv::Run> after = load_history();
  ASSERT_EQ(after.size(), 500u);
  EXPECT_EQ(after.front().when, 501);
  EXPECT_EQ(after[1].when, 500);
  EXPECT_EQ(after.back().when, 2);  // the oldest, 1, is gone
}

TEST(History, RoundTripsEscapesAndNonAscii) {
  testing::TempPc pc;
  append_history(full_run());
  append_history(numbered_run(2));
  EXPECT_EQ(load_history(), (std::vector<hv::Run>{numbered_run(2), full_run()}));
  const std::string text = pc.read(kHistoryFile);
  EXPECT_NE(text.find(R"("message":"Could not read \"E:\\Backup\":\nAccess)"), std::string::npos);
  EXPECT_NE(text.find("\"dest\":\"Ünïcødé 日本 📷\""), std::string::npos);
  EXPECT_NE(text.find(R"("problems":["C:\\a\tb","ctl\u001f"])"), std::string::npos);
  // Has to stay an integer all the way: as a double, 18446744073709551615 would round up to
  // 18446744073709551616.
  EXPECT_NE(text.find(R"("files_new":18446744073709551615,)"), std::string::npos);
  EXPECT_NE(text.find(R"("phones":[{"name":"Pixel","files":7,"bytes":0,)"), std::string::npos);
  EXPECT_NE(text.find(R"("errors":["x"]}],"place":"E:\\Backup"}])"), std::string::npos);
}

TEST(History, RunsIntoAPlace) {
  const std::string place = "E:\\Ann's Backup";
  const Dest dest{"E:\\", PlaceKind::kRemovable, "Backup", "Ann's Backup"};
  const std::optional<std::string> unsaid;
  // place has three states: a path, empty for a run that went nowhere, and unset for a record that
  // does not say. When set it decides alone, so a phone copy whose dest is "Other stick" still
  // counts, while a run to another folder on E: does not. Just the unset ones fall back on dest.
  const struct {
    std::optional<std::string> place;
    RunKind kind;
    std::string dest;
    bool into;
  } cases[] = {
      // A run that never got to a place ("Pick where to keep the backup first.").
      {"", RunKind::kBackup, "", false},
      {"", RunKind::kPhone, "", false},
      // Records that do not say: a failed backup names no root and counts here; a backup
      // names its root, a phone copy the place's label.
      {unsaid, RunKind::kBackup, "", true},
      {unsaid, RunKind::kBackup, "E:\\", true},
      {unsaid, RunKind::kBackup, "F:\\", false},
      {unsaid, RunKind::kPhone, "", true},
      {unsaid, RunKind::kPhone, "Backup", true},
      {unsaid, RunKind::kPhone, "Other stick", false},
      {"E:\\Ann's Backup", RunKind::kBackup, "E:\\", true},
      {"e:\\ANN'S BACKUP\\", RunKind::kBackup, "", true},
      {"E:\\Ann's Backup", RunKind::kPhone, "Other stick", true},
      {"E:\\Other Backup", RunKind::kBackup, "E:\\", false},
      {"F:\\Ann's Backup", RunKind::kBackup, "", false},
      {"E:\\Ann's Backup\\Sub", RunKind::kBackup, "", false},
  };
  std::vector<hv::Run> runs;
  std::vector<hv::Run> into;
  for (const auto& c : cases) {
    // The index as time makes the runs distinct, so the comparison at the end shows which rows
    // were picked and in what order.
    hv::Run run = numbered_run(static_cast<int64_t>(runs.size()));
    run.place = c.place;
    run.kind = c.kind;
    run.dest = c.dest;
    EXPECT_EQ(went_into(run, place, dest), c.into)
        << c.place.value_or("(unsaid)") << " " << enum_text(c.kind) << " " << c.dest;
    runs.push_back(run);
    if (c.into) into.push_back(run);
  }
  EXPECT_EQ(runs_into(runs, place, dest), into);
}

// A record says where it went, also that it went nowhere; one without the key reads as one
// that does not say.
TEST(History, APlaceOfNoneIsWrittenAndReadBack) {
  testing::TempPc pc;
  std::vector<hv::Run> runs(2, numbered_run(1));
  runs[0].place = "";
  // Unset differs from empty: no key is written, and it reads back as unset.
  runs[1].place.reset();
  pc.write(kHistoryFile, serialize_runs(runs));
  EXPECT_NE(pc.read(kHistoryFile).find(R"("place":""})"), std::string::npos);
  EXPECT_EQ(load_history(), runs);
}

TEST(History, ARenamedFolderKeepsItsRuns) {
  testing::TempPc pc;
  std::vector<hv::Run> runs(4, numbered_run(1));
  runs[0].place = "E:\\Old";
  runs[1].place = "e:\\old\\";
  runs[2].place = "E:\\Other";
  pc.write(kHistoryFile, serialize_runs(runs));
  // Matches as went_into does, in any case and with or without a trailing backslash, and stores
  // the new spelling as given. The fourth run has no place and stays without one.
  rename_history_place("E:\\Old", "E:\\New");
  std::vector<std::optional<std::string>> places;
  for (const hv::Run& run : load_history()) places.push_back(run.place);
  EXPECT_EQ(places, (std::vector<std::optional<std::string>>{"E:\\New", "E:\\New", "E:\\Other",
                                                             std::nullopt}));

  // A history that cannot be read is left as it was.
  pc.write(kHistoryFile, "[{\"when\":1,\"when\":2}]");
  // The repeated key makes the file unreadable. An append would set it aside and start anew; a
  // rename has nothing to add and leaves the bytes in place.
  rename_history_place("E:\\New", "E:\\Newer");
  EXPECT_EQ(pc.read(kHistoryFile), "[{\"when\":1,\"when\":2}]");
}

TEST(History, SecondsAlwaysCarryAFractionAndAreNeverNull) {
  const double inf = std::numeric_limits<double>::infinity();
  // 7 becomes 7.0 so that the text still shows a floating number; 1e+20 has its exponent for that.
  // Infinity and NaN have no JSON form and are written as 0.0.
  const std::vector<std::pair<double, std::string>> cases = {
      {7, "7.0"},     {12.0, "12.0"}, {83.5, "83.5"}, {0.1, "0.1"},          {1e20, "1e+20"},
      {-0.0, "-0.0"}, {inf, "0.0"},   {-inf, "0.0"},  {std::nan(""), "0.0"},
  };
  for (const auto& [seconds, text] : cases) {
    hv::Run run;
    run.seconds = seconds;
    EXPECT_NE(serialize_run(run).find("\"seconds\":" + text + ","), std::string::npos) << text;
  }
}

TEST(History, ReadsWhatTheReaderRulesAllow) {
  testing::TempPc pc;
  // Unknown keys are skipped whatever they hold, however deep, and may repeat.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // 100,000 levels could overflow the stack of a reader that calls itself for each one. The second
  // record is an array, whose elements fill the fields in order: 4 is when, true is ok.
  pc.write(kHistoryFile, R"([{"when":3,"seconds":7,"extra":{"a":1},"extra":)" + deep +
                             R"(,"phones":[{"x":)" + deep + R"(}]},[4,true]])");
  std::vector<hv::Run> runs = load_history();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].when, 3);
  EXPECT_EQ(runs[0].seconds, 7.0);
  EXPECT_FALSE(runs[0].ok);
  EXPECT_EQ(runs[1].when, 4);
  EXPECT_TRUE(runs[1].ok);
  EXPECT_EQ(runs[0].phones, std::vector<PhoneRun>{PhoneRun{}});
  EXPECT_TRUE(runs[1].phones.empty());

  // An append writes the old records anew in the writer's form: missing fields appear with their
  // defaults, 7 becomes 7.0 and unknown keys are gone.
  append_history(numbered_run(5));
  const std::string text = pc.read(kHistoryFile);
  EXPECT_NE(text.find(R"({"when":3,"ok":false,)"), std::string::npos);
  EXPECT_NE(text.find(R"("seconds":7.0,)"), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
}

TEST(History, OneBadRecordEmptiesTheWholeHistory) {
  // In order: a repeated known key, text for a bool, null for a number, a negative count, a
  // fraction for a count, text after the list, a byte-order mark, an object for the list, a number
  // for a record and a cut-off UTF-8 sequence. A good record beside the bad one is dropped with
  // it.
  const std::vector<std::string> texts = {
      R"([{"when":1},{"when":2,"when":3}])",
      R"([{"when":1},{"ok":"true"}])",
      R"([{"when":1},{"seconds":null}])",
      R"([{"when":1},{"files_new":-1}])",
      R"([{"when":1},{"phones":[{"files":1.5}]}])",
      R"([{"when":1}] x)",
      "\xEF\xBB\xBF[{\"when\":1}]",
      R"({"when":1})",
      R"([{"when":1},5])",
      "[{\"message\":\"\xC3\"}]",
  };
  testing::TempPc pc;
  for (const std::string& text : texts) {
    pc.write(kHistoryFile, text);
    EXPECT_TRUE(load_history().empty()) << text;
  }
}

TEST(History, DamagedFileIsKeptAsideWithItsBytes) {
  testing::ZoneGuard zone("America/New_York");
  // 03:04:05 UTC on 1 July is 23:04:05 on 30 June in New York, four hours behind in summer, so the
  // name below shows that local time is used.
  platform::ManualClock clock(testing::utc(2025, 7, 1, 3, 4, 5) * 1000);
  platform::ScopedClock installed(clock);
  const std::string aside = std::string(kHistoryFile) + ".damaged-20250630-230405";
  const std::string records = R"({"when":3,"ok":true},{"when":2,"ok":true},{"when":1})";
  for (const std::string& text :
       {"\xEF\xBB\xBF[" + records + "]", "[" + records + R"(,{"when":0,"when":0}])"}) {
    // A new PC for each text: the clock stands still, so both asides would otherwise want the same
    // name.
    testing::TempPc pc;
    pc.write(kHistoryFile, text);
    EXPECT_TRUE(load_history().empty());
    append_history(numbered_run(10));
    EXPECT_EQ(pc.read(aside), text);
    EXPECT_EQ(load_history(), std::vector<hv::Run>{numbered_run(10)});
    // Once the history reads again, appends go on as before.
    append_history(numbered_run(11));
    EXPECT_EQ(load_history().size(), 2u);
    auto listed = platform::machine().list_dir(kDataDir);
    ASSERT_TRUE(listed);
    std::vector<std::string> names;
    for (const platform::FileInfo& e : *listed) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    // The lock file stays after the append, and no temporary file does.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "history.json", "history.json.damaged-20250630-230405", "history.lock"}));
  }
}

TEST(History, AppendDropsTheSearchIndex) {
  testing::TempPc pc;
  CacheSlot& slot = search_index_slot();
  // Stored under the slot's current epoch, so that a miss afterwards can be put down to the
  // append.
  slot.put(std::make_shared<const int>(1), 0, slot.epoch());
  append_history(numbered_run(1));
  EXPECT_FALSE(slot.get<int>());
}

TEST(History, AFailedWriteIsIgnored) {
  testing::TempPc pc;
  pc.mkdir(kHistoryFile);
  append_history(numbered_run(1));
  EXPECT_TRUE(load_history().empty());
}

// Two copies of the program appending at once, each reading, changing and replacing the whole
// file: unless one waits for the other, one replaces the records the other just added.
TEST(History, TwoProgramsAppendingAtOnceLoseNoRecord) {
  testing::TempPc pc;
  constexpr int kEach = 20;
  // A pipe with nothing written to it: read blocks until the last write end is closed, then
  // returns 0. Each child closes its own copy, so the parent's close lets both go together.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> programs;
  for (int program = 1; program <= 2; ++program) {
    pid_t child = ::fork();
    if (child == 0) {
      ::close(gate[1]);
      char c;
      // Both start appending once the gate closes.
      (void)!::read(gate[0], &c, 1);
      // Program 1 writes 100 to 119 and program 2 writes 200 to 219, so a time tells its writer.
      // Leaving through _exit skips destructors, so a child does not tear down the parent's
      // TempPc.
      for (int i = 0; i < kEach; ++i) append_history(numbered_run(program * 100 + i));
      ::_exit(0);
    }
    if (child > 0) programs.push_back(child);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  // A failed fork shows up here, after the gate is closed, so a child that did start is not left
  // waiting.
  ASSERT_EQ(programs.size(), 2u);
  for (pid_t child : programs) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  std::vector<int64_t> whens;
  for (const hv::Run& run : load_history()) whens.push_back(run.when);
  ASSERT_EQ(whens.size(), 2u * kEach);
  // Each program's records keep its order, newest first.
  for (int64_t program : {100, 200}) {
    // Integer division finds the writer: 100 / 100 and 119 / 100 are both 1. That holds while
    // kEach is at most 100.
    std::vector<int64_t> own;
    std::copy_if(whens.begin(), whens.end(), std::back_inserter(own),
                 [&](int64_t when) { return when / 100 == program / 100; });
    std::vector<int64_t> expected;
    for (int i = kEach - 1; i >= 0; --i) expected.push_back(program + i);
    EXPECT_EQ(own, expected);
  }
}

TEST(RunToValue, HasSortedKeysAndNullForNonFiniteSeconds) {
  hv::Run run = full_run();
  // This value sorts its keys by name, unlike the history file, which has when first and place
  // last. It also turns infinity into null, where the file gets 0.0.
  nlohmann::json value = run_to_value(run);
  EXPECT_EQ(value.begin().key(), "bytes_added");
  EXPECT_EQ(std::prev(value.end()).key(), "when");
  EXPECT_EQ(value["seconds"], 83.5);
  EXPECT_EQ(value["files_new"], 18446744073709551615ull);
  EXPECT_EQ(value["phones"][0], phone_run_value(run.phones[0]));
  EXPECT_EQ(value["phones"][0].begin().key(), "also_in_backup");
  EXPECT_EQ(value["phones"][0]["errors"], nlohmann::json::array({"x"}));
  EXPECT_EQ(value["place"], "E:\\Backup");
  EXPECT_FALSE(run_to_value(numbered_run(1)).contains("place"));

  run.seconds = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(run_to_value(run)["seconds"].is_null());
}

TEST(Recent, WritesAndReadsBack) {
  testing::TempPc pc;
  // Milliseconds; the record keeps whole seconds, so the last 456 are cut off and when is
  // 1700000123.
  platform::ManualClock clock(1'700'000'123'456);
  platform::ScopedClock installed(clock);
  EXPECT_EQ(load_recent(), Recent{});

  write_recent("E:\\Ann's Backup", {"Documents\\a.txt", "Pictures\\ü.jpg"});
  EXPECT_EQ(pc.read(kRecentFile), R"({"dir":"E:\\Ann's Backup","when":1700000123,)"
                                  R"("copied":["Documents\\a.txt","Pictures\\ü.jpg"]})");
  EXPECT_EQ(load_recent(), (Recent{.dir = "E:\\Ann's Backup",
                                   .when = 1700000123,
                                   .copied = {"Documents\\a.txt", "Pictures\\ü.jpg"}}));

  // The same folder again (A-Z in other case): one record, as before.
  write_recent("e:\\ann's backup", {});
  EXPECT_EQ(pc.read(kRecentFile), R"({"dir":"e:\\ann's backup","when":1700000123,"copied":[]})");
}

// What the last backup into each other folder copied is kept beside the last backup's, newest
// first and one per folder, for up to kRecentElsewhere folders.
TEST(Recent, KeepsWhatTheLastBackupOfEachOtherFolderCopied) {
  testing::TempPc pc;
  platform::ManualClock clock(1'700'000'000'000);
  platform::ScopedClock installed(clock);
  auto folder = [](size_t i) { return "E:\\Backup " + std::to_string(i); };
  write_recent(folder(0), {"a"});
  clock.advance_ms(1000);
  write_recent(folder(1), {"b"});
  EXPECT_EQ(pc.read(kRecentFile), R"({"dir":"E:\\Backup 1","when":1700000001,"copied":["b"],)"
                                  R"("elsewhere":[{"dir":"E:\\Backup 0","when":1700000000,)"
                                  R"("copied":["a"]}]})");
  // Backup 0 moves back to the front under its new spelling, its old entry under elsewhere goes,
  // and Backup 1 takes that place.
  write_recent("e:\\backup 0", {"a2"});
  Recent recent = load_recent();
  EXPECT_EQ(recent_of(recent, "E:\\BACKUP 0"),
            (FolderRecent{.dir = "e:\\backup 0", .when = 1700000001, .copied = {"a2"}}));
  EXPECT_EQ(recent_of(recent, "E:\\Backup 1"),
            (FolderRecent{.dir = "E:\\Backup 1", .when = 1700000001, .copied = {"b"}}));
  EXPECT_EQ(recent_of(recent, "E:\\Backup 2"), std::nullopt);
  // Case is ignored, but a trailing backslash is not, unlike for the places in the history.
  EXPECT_EQ(recent_of(recent, "E:\\Backup 1\\"), std::nullopt);

  // The last folder written is the main record, so elsewhere holds the kRecentElsewhere before it
  // and Backup 0 falls off. The clock stands still here: the order comes from the order of the
  // writes, not from the times.
  for (size_t i = 1; i <= kRecentElsewhere + 1; ++i) write_recent(folder(i), {folder(i)});
  recent = load_recent();
  ASSERT_TRUE(recent.elsewhere);
  std::vector<std::string> dirs;
  for (const FolderRecent& record : *recent.elsewhere) dirs.push_back(record.dir);
  std::vector<std::string> newest_first;
  for (size_t i = kRecentElsewhere; i >= 1; --i) newest_first.push_back(folder(i));
  EXPECT_EQ(dirs, newest_first);  // Backup 0 was the oldest
}

TEST(Recent, DamagedFileReadsAsEmptyAndIsKeptAside) {
  testing::TempPc pc;
  for (const char* text : {"", R"({"dir":"E:\\","dir":"F:\\"})", R"({"when":"now"})"}) {
    pc.write(kRecentFile, text);
    EXPECT_EQ(load_recent(), Recent{}) << text;
  }
  // Missing fields and a repeated unknown key are no damage.
  pc.write(kRecentFile, R"({"copied":["a"],"other":1,"other":[[]]})");
  EXPECT_EQ(load_recent(), (Recent{.dir = "", .when = 0, .copied = {"a"}}));

  testing::ZoneGuard zone("UTC");
  platform::ManualClock clock(testing::utc(2025, 1, 2, 3, 4, 5) * 1000);
  platform::ScopedClock installed(clock);
  pc.write(kRecentFile, R"({"when":"now"})");
  write_recent("E:\\B", {"a"});
  EXPECT_EQ(pc.read(std::string(kRecentFile) + ".damaged-20250102-030405"), R"({"when":"now"})");
  EXPECT_EQ(load_recent().copied, std::vector<std::string>{"a"});
}

TEST(RecordFiles, LeftoverTemporaryFilesAreRemovedAtStart) {
  testing::TempPc pc;
  const std::string dir = kDataDir;
  // The form removed is a name, then digits, a dash, digits and .tmp. In the kept list
  // settings.json.tmp has no numbers and notes.1-x.tmp has a letter where a digit is due.
  const std::vector<std::string> leftovers = {"settings.json.4711-0.tmp",
                                              "history.json.12-345.tmp"};
  const std::vector<std::string> kept = {"settings.json", "settings.json.tmp",
                                         "history.json.damaged-20250102-030405", "notes.1-x.tmp"};
  for (const std::string& name : leftovers) pc.write(dir + "\\" + name, "{");
  for (const std::string& name : kept) pc.write(dir + "\\" + name, "{}");
  // Matches the form but is a folder, so it stays.
  pc.mkdir(dir + "\\folder.1-2.tmp");
  remove_leftover_temp_files();
  std::vector<std::string> names;
  auto entries = platform::machine().list_dir(dir);
  ASSERT_TRUE(entries);
  for (const auto& entry : *entries) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"folder.1-2.tmp", "history.json.damaged-20250102-030405",
                                      "notes.1-x.tmp", "settings.json", "settings.json.tmp"}));
}

}  // namespace
}  // namespace hv
