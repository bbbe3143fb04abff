/*
 * Builds whole reports for made-up PCs and checks their sections, wording, facts and offered
 * actions. The fixtures set up a temporary PC, a manual clock and the UTC zone; helpers then write
 * files and settings into that PC, and build_report reads them back. Its one argument tells
 * whether a job is running, so files, settings and history must be in place before the call. Ann's
 * PC serves for folders, totals and the backup block, Bob's for mail, company files, other drives
 * and phones.
 */
#include "report/report_build.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "caches/caches.h"
#include "places/place_checks.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/machine.h"
#include "records/history.h"
#include "records/settings_file.h"
#include "records/size_texts.h"
#include "testing/backup_runs.h"
#include "testing/temp_pc.h"
#include "testing/zone_guard.h"

namespace hv {
namespace {

using nlohmann::json;
using Facts = std::vector<std::pair<std::string, std::string>>;

// Seconds since 1970; the manual clock gets it times 1000, in milliseconds.
constexpr int64_t kNow = 1'780'000'000;
// The same moment as a Windows file time, counted in steps of 100 ns from 1601: a millisecond is
// 10'000 steps, and the added constant is the span from 1601 to 1970.
constexpr uint64_t kFileTimeAtNow = (kNow * 1000ULL) * 10'000ULL + 116444736000000000ULL;
constexpr char kUser[] = "C:\\Users\\Ann\\";

// Ann's PC: E: is the backup drive with known room; OneDrive keeps a folder but does not run.
json ann_pc() {
  json d = json::parse(R"({
    "drives": [
      {"letter": "C", "host": "C", "kind": "fixed", "label": "Windows"},
      {"letter": "E", "host": "E", "kind": "removable", "label": "Backup",
       "total": 64000000000, "free": 50000000000}
    ],
    "programs": [],
    "registry": {}
  })");
  d["registry"]["HKCU\\Software\\Microsoft\\OneDrive\\Accounts\\Personal\\UserFolder"] =
      "C:\\Users\\Ann\\OneDrive";
  return d;
}

class ReportBuildTest : public ::testing::Test {
 protected:
  // The zone is fixed so that "Today" does not depend on where the tests run. The used-size cache
  // outlives a test and could otherwise hand on a size measured on an earlier temporary PC.
  ReportBuildTest() : pc_(ann_pc()), clock_(kNow * 1000), use_clock_(clock_), zone_("UTC") {
    forget_used_size();
  }

  // A file of `size` bytes written now, with `attributes` added to its own.
  void put(const std::string& under_user, size_t size, uint32_t attributes = 0) {
    std::string path = kUser + under_user;
    pc_.write(path, std::string(size, 'x'));
    auto& m = platform::machine();
    // The file's time is set by hand so that "Last changed" is known. A failed ASSERT here returns
    // from put alone; the calling test goes on.
    ASSERT_TRUE(m.set_last_write(path, kFileTimeAtNow));
    if (attributes) {
      ASSERT_TRUE(m.set_attributes(path, *m.get_attributes(path) | attributes));
    }
  }

  // Documents (12 bytes in 2 files, picked), Pictures with two phone folders, Downloads with
  // a file kept only online, Music holding only a temporary file, OneDrive with one file.
  void fill_pc(bool cloud_fetch) {
    put("Documents\\a.txt", 5);
    put("Documents\\sub\\b.txt", 7);
    put("Pictures\\p.jpg", 10);
    put("Pictures\\Camera Roll\\c1.jpg", 1);
    put("Pictures\\Camera Roll\\c2.jpg", 1);
    put("Pictures\\Samsung Gallery\\s.jpg", 1);
    pc_.mkdir(std::string(kUser) + "Pictures\\Google Photos");
    put("Downloads\\big.bin", 2'000'000, platform::attr::kOffline);
    put("Music\\x.tmp", 3);
    put("OneDrive\\o.txt", 4);
    ASSERT_TRUE(update_settings([&](Settings& s) -> Result<void> {
      s.mode = "pick";
      s.picked = {"Documents"};
      s.cloud_fetch = cloud_fetch;
      return {};
    }));
  }

  // Makes E: the backup place and returns the path of the backup folder on it. That folder gets
  // only a partial copy of 3 bytes, so it exists and takes up space while Documents still counts
  // as not backed up.
  std::string set_place() {
    Dest dest{"E:\\", PlaceKind::kRemovable, "Backup", ""};
    EXPECT_TRUE(update_settings([&](Settings& s) -> Result<void> {
      s.dest = dest;
      return {};
    }));
    std::string folder = backup_folder_path(dest);
    pc_.write(folder + "\\Documents\\a.txt.holvanta-copy", "abc");
    return folder;
  }

  // use_clock_ is built from clock_ and must come after it; destruction in reverse order then ends
  // the use of the manual clock before the clock itself is gone.
  testing::TempPc pc_;
  platform::ManualClock clock_;
  platform::ScopedClock use_clock_;
  testing::ZoneGuard zone_;
};

std::vector<std::pair<std::string, std::string>> sections_and_titles(const Report& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const ReportLine& line : r.lines) out.emplace_back(line.section, line.title);
  return out;
}

TEST_F(ReportBuildTest, FolderStatsCountsWhatABackupWouldSee) {
  put("Documents\\a.pst", 5);
  put("Documents\\deep\\b.PST", 7, platform::attr::kRecallOnDataAccess);
  put("Documents\\c.txt", 11);
  put("Documents\\~$lock.docx", 13);
  // A named pipe holds no file, whatever its name.
  ASSERT_EQ(::mkfifo(pc_.host(kUser + std::string("Documents\\pipe.pst")).c_str(), 0600), 0);
  // The manual clock stands still during the calls, so a deadline one millisecond ahead is not
  // reached, while later - 2 has already passed.
  int64_t later = clock_.monotonic_ms() + 1;
  struct Case {
    std::string path;
    std::optional<std::string_view> ext;
    int64_t deadline;
    FolderStats want;
  };
  // All of Documents gives 5 + 7 + 11 = 23 bytes in 3 files, without the ~$ lock file. Limited to
  // pst it gives 5 + 7 = 12, since the extension matches in either letter case. The file kept
  // online is part of these totals and also counted apart, as 1 file of 7 bytes. The last flag is
  // set when the path is no folder.
  const std::vector<Case> cases = {
      {"Documents", std::nullopt, later, {3, 23, 1, 7, kNow, false}},
      {"Documents", "pst", later, {2, 12, 1, 7, kNow, false}},
      // Past the deadline before the first folder is read: nothing counted, yet found.
      {"Documents", std::nullopt, later - 2, {0, 0, 0, 0, 0, false}},
      {"Documents\\c.txt", std::nullopt, later, {0, 0, 0, 0, 0, true}},
      {"Videos", std::nullopt, later, {0, 0, 0, 0, 0, true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(folder_stats(kUser + c.path, c.ext, c.deadline), c.want) << c.path;
  }
}

// Music makes no line because its only file is temporary. Files kept online get a line of their
// own after the folders, besides the fact on their folder's line.
TEST_F(ReportBuildTest, SectionsComeInOrderWithTheirFacts) {
  fill_pc(/*cloud_fetch=*/false);
  Report r = build_report(false);
  EXPECT_EQ(sections_and_titles(r), (std::vector<std::pair<std::string, std::string>>{
                                        {"pc", "Documents"},
                                        {"pc", "Pictures"},
                                        {"pc", "Downloads"},
                                        {"pc", "Files kept only online"},
                                        {"cloud", "OneDrive"},
                                        {"phones", "No phone plugged in"},
                                        {"note", "Photos and email kept only on the internet"}}));
  ASSERT_EQ(r.lines.size(), 7u);
  EXPECT_FALSE(r.backup);
  EXPECT_EQ(r.total_files, 0u);
  EXPECT_EQ(r.made, kNow);

  // Picked, but no backup has copied it yet.
  const ReportLine& docs = r.lines[0];
  EXPECT_EQ(docs.kind, "info");
  EXPECT_EQ(docs.summary, "2 files \u00b7 1 MB");
  EXPECT_EQ(docs.path, "C:\\Users\\Ann\\Documents");
  EXPECT_EQ(docs.facts, (Facts{{"In the backup", "Not yet"},
                               {"Files", "2"},
                               {"Size", "1 MB"},
                               {"Last changed", "Today"},
                               {"Kept in", "This PC only"}}));
  EXPECT_EQ(docs.text, "The next backup copies it.");
  EXPECT_EQ(docs.action, "");

  // Four files of 10 + 1 + 1 + 1 bytes read as 1 MB, the smallest size shown. One fact name
  // appears twice, so facts must be a list of pairs and not a map. Google Photos is empty and adds
  // no fact.
  const ReportLine& pictures = r.lines[1];
  EXPECT_EQ(pictures.kind, "warn");
  EXPECT_EQ(pictures.text, "This folder is not in the backup.");
  EXPECT_EQ(pictures.facts, (Facts{{"In the backup", "No"},
                                   {"Files", "4"},
                                   {"Size", "1 MB"},
                                   {"Last changed", "Today"},
                                   {"Kept in", "This PC only"},
                                   {"Phone photos", "2 in OneDrive's Camera Roll"},
                                   {"Phone photos", "1 in Samsung Gallery"}}));
  EXPECT_EQ(std::tie(pictures.action, pictures.arg, pictures.label),
            std::tie("add", "C:\\Users\\Ann\\Pictures", "Add it"));

  EXPECT_EQ(r.lines[2].facts.back(), (std::pair<std::string, std::string>{
                                         "Only online", "1 file (2 MB): left out of the backup"}));

  const ReportLine& online = r.lines[3];
  EXPECT_EQ(online.kind, "warn");
  EXPECT_EQ(online.summary, "1 file (2 MB) left out");
  EXPECT_EQ(online.text,
            "1 file is kept only in the cloud, so the backup does not have it. The backup can "
            "download it to copy it.");
  EXPECT_EQ(std::tie(online.action, online.arg, online.label),
            std::tie("fetch", "on", "Copy them too"));

  // The OneDrive folder is found through the registry value set in ann_pc, and "not running"
  // follows from the empty programs list there.
  const ReportLine& cloud = r.lines[4];
  EXPECT_EQ(cloud.kind, "warn");
  EXPECT_EQ(cloud.summary, "1 file \u00b7 1 MB");
  EXPECT_EQ(cloud.facts, (Facts{{"In the backup", "No"},
                                {"Files on this PC", "1"},
                                {"Size", "1 MB"},
                                {"App", "OneDrive (not running)"}}));
  EXPECT_EQ(cloud.text,
            "OneDrive is not running, so files added on other devices may not be on this PC yet.");
  EXPECT_EQ(std::tie(cloud.action, cloud.arg), std::tie("add", "C:\\Users\\Ann\\OneDrive"));

  EXPECT_EQ(r.lines[5].kind, "info");
  EXPECT_EQ(r.lines[5].summary, "Plug a phone in with its charging cable to back up its photos.");
  EXPECT_EQ(r.lines[5].facts, Facts{});
  EXPECT_EQ(r.lines[6].kind, "info");
  EXPECT_EQ(r.lines[6].summary, "Not on this PC, so not in this backup");
}

// Follows the folders through a series of changes, so the steps build on each other and must keep
// their order. Being picked is not enough for "Yes": a finished run for the current place must
// have copied the folder.
TEST_F(ReportBuildTest, AFolderIsInTheBackupOnceAFinishedBackupOfThePlaceCopiedIt) {
  fill_pc(/*cloud_fetch=*/false);
  std::string folder = set_place();
  // Builds a fresh report on each call and joins the line's kind with its first fact, which has to
  // stay "In the backup".
  auto state_of = [](const char* title) {
    for (const ReportLine& line : build_report(false).lines) {
      if (line.title == title) return line.kind + " " + line.facts.at(0).second;
    }
    return std::string("no line");
  };
  EXPECT_EQ(state_of("Documents"), "info Not yet");
  hv::Run failed;
  failed.kind = RunKind::kBackup;
  // The run names the right place but is not marked ok, so the state must not change.
  failed.place = folder;
  append_history(failed);
  EXPECT_EQ(state_of("Documents"), "info Not yet");

  testing::back_up();
  EXPECT_EQ(state_of("Documents"), "ok Yes");
  // Picked since: the next backup copies it.
  ASSERT_TRUE(update_settings([&](Settings& s) -> Result<void> {
    s.picked = {"Documents", "Pictures"};
    return {};
  }));
  EXPECT_EQ(state_of("Pictures"), "info Not yet");
  EXPECT_EQ(state_of("Documents"), "ok Yes");
  // The place out of reach, or another stick at its letter: what it holds cannot be told.
  pc_.machine().set_present('E', false);
  EXPECT_EQ(state_of("Documents"), "info Can't tell now");
  EXPECT_EQ(state_of("Pictures"), "info Can't tell now");
  // The letter can be reached again, but its volume id differs from the one stored below, so
  // letter and folder name alone do not make it the same place.
  pc_.machine().replace_volume('E', pc_.dir() + "/stranger", "uuid:another-stick");
  ASSERT_TRUE(update_settings([&](Settings& s) -> Result<void> {
    s.dest->volume = "uuid:the-backup-stick";
    return {};
  }));
  EXPECT_EQ(state_of("Documents"), "info Can't tell now");
  // Puts the first volume back and clears the id on both sides, so that in the last step only the
  // folder name differs.
  pc_.machine().replace_volume('E', pc_.dir() + "/E", std::nullopt);
  ASSERT_TRUE(update_settings([&](Settings& s) -> Result<void> {
    s.dest->volume.reset();
    return {};
  }));
  // A new place has had no backup.
  ASSERT_TRUE(update_settings([&](Settings& s) -> Result<void> {
    s.dest->folder = "Another";
    return {};
  }));
  EXPECT_EQ(state_of("Documents"), "info Not yet");
}

// The program's records change with every run, after their copy is made: the next backup
// copies them again, which is no news to tell after every backup.
TEST_F(ReportBuildTest, TheProgramsOwnRecordsAreNotWhatTheNextBackupCopies) {
  put("Documents\\a.txt", 5);
  set_place();
  ASSERT_TRUE(update_settings([](Settings& s) -> Result<void> {
    s.mode = "all";
    return {};
  }));
  testing::back_up();
  // After the backup this is the one new file. If the records were counted, next_files would be
  // above 1.
  put("Documents\\new.txt", 3);
  Report r = build_report(false);
  ASSERT_TRUE(r.backup);
  EXPECT_EQ(r.backup->next_files, 1u);
  EXPECT_EQ(r.backup->next_bytes, 3u);
}

// With cloud_fetch on, nothing is left out to warn of, so the report has six lines instead of
// seven and the cloud line moves up to index 3.
TEST_F(ReportBuildTest, FetchingOnlineFilesDropsTheirLine) {
  fill_pc(/*cloud_fetch=*/true);
  Report r = build_report(false);
  ASSERT_EQ(r.lines.size(), 6u);
  EXPECT_EQ(r.lines[2].title, "Downloads");
  EXPECT_EQ(r.lines[2].facts.back().second,
            "1 file (2 MB): downloaded during the backup, then put back online");
  EXPECT_EQ(r.lines[3].section, "cloud");
}

TEST_F(ReportBuildTest, BackupBlockWithAndWithoutARunningJob) {
  fill_pc(/*cloud_fetch=*/false);
  std::string folder = set_place();
  // The failed run is the newer one, so last_ok has to look past it to the run from 100 seconds
  // ago. The runs are written newest first.
  hv::Run failed, good;
  failed.when = kNow - 10;
  good.when = kNow - 100;
  good.ok = true;
  ASSERT_TRUE(platform::replace_file(history_path(), serialize_runs({failed, good})));

  // An estimate is made when no job is running: the 2 files in Documents, 5 + 7 bytes. While one
  // runs, the totals and next_files stay 0, yet the facts about the place are still filled in.
  for (bool running : {false, true}) {
    SCOPED_TRACE(running);
    Report r = build_report(running);
    ASSERT_TRUE(r.backup);
    ReportBackup want;
    // The name is the last part of the path, and the place is told by its label. The 3 used bytes
    // are the partial copy, and the free space comes from ann_pc.
    want.name = folder.substr(folder.rfind('\\') + 1);
    want.path = folder;
    want.place = "Backup";
    want.present = true;
    want.exists = true;
    want.used = 3;
    want.free = 50'000'000'000;
    want.last_ok = kNow - 100;
    if (!running) {
      want.next_files = 2;
      want.next_bytes = 12;
    }
    EXPECT_EQ(*r.backup, want);
    EXPECT_EQ(r.total_files, running ? 0u : 2u);
    EXPECT_EQ(r.total_bytes, running ? 0u : 12u);
    EXPECT_EQ(r.lines.back().section, "note");
    // A backup starting meanwhile keeps its partial copy.
    EXPECT_TRUE(pc_.exists(folder + "\\Documents\\a.txt.holvanta-copy"));
  }
}

// Ann's PC has no F:, so present and exists keep their defaults and no files are counted for a
// next backup. With an empty label the place is told by its root, and the chosen folder name is
// used as it is.
TEST_F(ReportBuildTest, AnUnreachablePlaceGetsNoEstimate) {
  fill_pc(/*cloud_fetch=*/false);
  Dest dest{"F:\\", PlaceKind::kRemovable, "", "Ann's Backup"};
  ASSERT_TRUE(update_settings([&](Settings& s) -> Result<void> {
    s.dest = dest;
    return {};
  }));
  Report r = build_report(false);
  ASSERT_TRUE(r.backup);
  ReportBackup want;
  want.name = "Ann's Backup";
  want.path = "F:\\Ann's Backup";
  want.place = "F:\\";
  EXPECT_EQ(*r.backup, want);
  EXPECT_EQ(r.total_files, 0u);
}

// Bob's PC: Outlook and QuickBooks run, PUBLIC is not a usable folder, D: holds folders of
// every sort and E: is the backup drive.
json bob_pc() {
  return json::parse(R"({
    "drives": [
      {"letter": "C", "host": "C", "kind": "fixed", "label": "Windows"},
      {"letter": "D", "host": "D", "kind": "fixed", "label": "Data",
       "total": 2000000000000, "free": 1000000000000},
      {"letter": "E", "host": "E", "kind": "removable", "label": "Backup"}
    ],
    "programs": ["outlook.exe", "qbw32.exe", "qb.exe"],
    "env": {"PUBLIC": "Users\\Public"}
  })");
}

class ReportSectionsTest : public ::testing::Test {
 protected:
  ReportSectionsTest() : pc_(bob_pc()), clock_(kNow * 1000), use_clock_(clock_), zone_("UTC") {}

  // Replaces picked and extra as a whole, so a second call in a test drops the first choice. It
  // also makes E: the backup drive; nothing is copied yet, so a covered folder reads "Not yet".
  void pick(std::vector<std::string> picked, std::vector<std::string> extra = {}) {
    ASSERT_TRUE(update_settings([&](Settings& s) -> Result<void> {
      s.mode = "pick";
      s.picked = picked;
      s.extra = extra;
      s.dest = Dest{"E:\\", PlaceKind::kRemovable, "Backup", ""};
      return {};
    }));
  }

  // Builds a new report per call, so files and settings changed since the last call are seen. The
  // lines keep their order in the report.
  std::vector<ReportLine> lines_of(std::string_view section) {
    std::vector<ReportLine> out;
    for (ReportLine& line : build_report(false).lines) {
      if (line.section == section) out.push_back(std::move(line));
    }
    return out;
  }

  testing::TempPc pc_;
  platform::ManualClock clock_;
  platform::ScopedClock use_clock_;
  testing::ZoneGuard zone_;
};

constexpr char kOutlookData[] = "C:\\Users\\Ann\\AppData\\Local\\Microsoft\\Outlook";

// The fact and the action must agree: the add action is offered only when the fact says "No".
// Mail.pst is the 1 mail file, and its 5 bytes read as 1 MB.
TEST_F(ReportSectionsTest, OutlookDataFolderIsInTheBackupOnlyWhenABackupTakesIt) {
  pc_.write(std::string(kOutlookData) + "\\Mail.pst", "12345");
  ASSERT_TRUE(
      platform::machine().set_last_write(std::string(kOutlookData) + "\\Mail.pst", kFileTimeAtNow));
  pc_.write(std::string(kOutlookData) + "\\Work.ost", "x");
  struct Case {
    std::vector<std::string> picked;
    std::vector<std::string> extra;
    std::string in;
  };
  const std::vector<Case> cases = {
      // No backup has run yet.
      {{"Documents"}, {}, "Not yet"},  // the Outlook source comes with Documents
      {{"Pictures"}, {}, "No"},
      // The user folder holds it, but AppData\Local lies between and is never copied from it.
      {{}, {"C:\\Users\\Ann"}, "No"},
      {{}, {"C:\\Users\\Ann\\AppData\\Local"}, "Not yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in + " " + (c.extra.empty() ? c.picked[0] : c.extra[0]));
    pick(c.picked, c.extra);
    std::vector<ReportLine> mail = lines_of("email");
    ASSERT_EQ(mail.size(), 1u);  // the .ost beside a .pst makes no line of its own
    const ReportLine& line = mail[0];
    EXPECT_EQ(line.kind, "warn");  // Outlook is open, whatever the backup holds
    EXPECT_EQ(line.summary, "1 mail file \u00b7 1 MB");
    EXPECT_EQ(line.path, kOutlookData);
    EXPECT_EQ(line.facts, (Facts{{"In the backup", c.in},
                                 {"Holds", "Email, contacts and calendar"},
                                 {"Last changed", "Today"},
                                 {"Outlook", "Open now"}}));
    EXPECT_EQ(line.text, "Close Outlook before a backup so its mail file can be copied.");
    EXPECT_EQ(line.action, c.in == "No" ? "add" : "");
  }
}

// Without a .pst beside it, Work.ost yields an info line with no path. The Thunderbird folder does
// not come with Documents, so it gets a warning and the add action even though it is empty.
TEST_F(ReportSectionsTest, OstOnlyProfileAndThunderbirdProfiles) {
  pc_.write(std::string(kOutlookData) + "\\Work.ost", "x");
  pc_.mkdir("C:\\Users\\Ann\\AppData\\Roaming\\Thunderbird\\Profiles");
  pick({"Documents"});
  std::vector<ReportLine> mail = lines_of("email");
  ASSERT_EQ(mail.size(), 2u);
  EXPECT_EQ(std::tie(mail[0].kind, mail[0].title, mail[0].summary),
            std::tie("info", "Outlook email", "Kept by your mail company"));
  EXPECT_TRUE(mail[0].text.starts_with("Outlook keeps this email on the mail server"));
  EXPECT_EQ(mail[0].path, "");
  EXPECT_EQ(std::make_tuple(mail[1].kind, mail[1].title, mail[1].summary),
            std::make_tuple(std::string("warn"), std::string("Thunderbird email"), size_text(0)));
  EXPECT_EQ(mail[1].facts, (Facts{{"In the backup", "No"}}));
  EXPECT_EQ(mail[1].action, "add");
}

TEST_F(ReportSectionsTest, CompanyFilesSixLevelsDownAtMost) {
  // Folder 6 is the deepest level searched, so deep.qbw one level below is not found and the count
  // stays 2. B.QBW counts because letter case is ignored, and the file under .hidden is skipped.
  // Files in one folder share a line.
  const std::string six = "C:\\Users\\Ann\\Documents\\1\\2\\3\\4\\5\\6";
  pc_.write(six + "\\a.qbw");
  pc_.write(six + "\\B.QBW");
  pc_.write(six + "\\7\\deep.qbw");
  pc_.write("C:\\Users\\Ann\\Documents\\.hidden\\h.qbw");
  // PUBLIC is not an absolute path, so the usual public folder is searched.
  pc_.write("C:\\Users\\Public\\Documents\\Shop.qbw");
  pick({"Documents"});
  std::vector<ReportLine> business = lines_of("business");
  ASSERT_EQ(business.size(), 2u);
  EXPECT_EQ(std::tie(business[0].kind, business[0].summary, business[0].path),
            std::tie("warn", "2 company files", six));
  EXPECT_EQ(business[0].facts, (Facts{{"In the backup", "Not yet"}, {"QuickBooks", "Open now"}}));
  EXPECT_EQ(business[0].text,
            "Close QuickBooks before a backup so the company file can be copied.");
  EXPECT_EQ(business[0].action, "");
  EXPECT_EQ(std::tie(business[1].summary, business[1].path, business[1].action),
            std::tie("1 company file", "C:\\Users\\Public\\Documents", "add"));
  EXPECT_EQ(business[1].facts[0], (std::pair<std::string, std::string>{"In the backup", "No"}));
}

TEST_F(ReportSectionsTest, OtherDrivesShowOnlyFoldersTheBackupLeavesOut) {
  // Only Games and Photos are to be listed. The system folders, .git, lost+found and Old, which
  // holds nothing but "Older copies", are passed over.
  for (const char* f :
       {"Games", "Photos", "Windows", "$Recycle.Bin", ".git", "lost+found", "Old\\Older copies"})
    pc_.mkdir(std::string("D:\\") + f);
  pc_.mkdir("E:\\Music");  // the backup drive itself gets no line
  pick({"Documents"});
  std::vector<ReportLine> drives = lines_of("drives");
  ASSERT_EQ(drives.size(), 1u);
  const ReportLine& d = drives[0];
  EXPECT_EQ(std::tie(d.kind, d.title, d.summary, d.path),
            std::tie("warn", "Data (D:)", "2 folders not in the backup", "D:\\"));
  EXPECT_EQ(d.facts, (Facts{{"Folders", "Games, Photos"}, {"Free space", "1.00 TB of 2.00 TB"}}));
  EXPECT_EQ(d.text, "If these hold your own files, add the drive.");
  EXPECT_EQ(std::tie(d.action, d.arg, d.label), std::tie("add", "D:\\", "Add this drive"));

  // Photos in the backup leaves Games; nine left out show six and the count of the rest.
  pick({"Documents"}, {"D:\\Photos"});
  ASSERT_EQ(lines_of("drives").at(0).facts[0].second, "Games");
  // With Games that makes nine. The order ignores letter case: plain byte order would put Games
  // before a, but it falls among the last three.
  for (const char* f : {"a", "b", "c", "d", "e", "f", "g", "h"}) pc_.mkdir(std::string("D:\\") + f);
  EXPECT_EQ(lines_of("drives").at(0).facts[0].second, "a, b, c, d, e, f and 3 more");
}

TEST_F(ReportSectionsTest, OnALinuxPcADriveIsNamedByItsFolder) {
  json linux_pc = bob_pc();
  linux_pc["system"] = "linux";
  linux_pc["drives"][1]["mount"] = "/mnt/data";
  // This second TempPc becomes the current machine, so pick and lines_of work on it and not on the
  // fixture's pc_. The mount folder shows in the title, while path and arg keep the drive letter
  // form.
  testing::TempPc linux(linux_pc);
  linux.mkdir("D:\\Games");
  pick({"Documents"});
  std::vector<ReportLine> drives = lines_of("drives");
  ASSERT_EQ(drives.size(), 1u);
  EXPECT_EQ(std::tie(drives[0].title, drives[0].path, drives[0].arg),
            std::tie("Data (/mnt/data)", "D:\\", "D:\\"));
}

// Comparing the whole line covers its other fields too, which a check of title and summary alone
// would miss.
TEST_F(ReportSectionsTest, PhonesSectionWithoutPhones) {
  pick({"Documents"});
  std::vector<ReportLine> phones = lines_of("phones");
  ASSERT_EQ(phones.size(), 1u);
  EXPECT_EQ(phones[0], info_line("phones", "No phone plugged in",
                                 "Plug a phone in with its charging cable to back up its photos."));
}

}  // namespace
}  // namespace hv
