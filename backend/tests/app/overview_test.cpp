/*
 * Checks what build_overview reports for a described PC at a fixed time, and the exact JSON
 * overview_reply makes of it. A test first creates a TempPc, whose drives, registry and
 * environment come from a JSON description, then saves the backup place and the run history
 * through the fixture, and builds the overview from what was saved. The threshold tests walk
 * tables of cases with a fresh PC for each case. The measured size of the backup folder outlives a
 * single overview, so the tests that measure it drop it before and after. The reply tests need no
 * PC: they fill in the structure by hand.
 */
#include "app/overview.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "caches/caches.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/host/host_machine.h"
#include "records/history.h"
#include "records/settings_file.h"
#include "testing/forwarding_machine.h"
#include "testing/own_host.h"
#include "testing/temp_pc.h"

namespace hv {
namespace {

using nlohmann::json;

// In seconds, as Run::when is; the manual clock takes milliseconds, hence the factor of 1000 in
// the fixture. Runs are dated back from this moment, so their ages are exact to the second.
constexpr int64_t kNow = 1'780'000'000;

// One drive of a machine description, kept in the host folder named after its letter.
json drive(const char* letter, const char* kind, const char* label, uint64_t total, uint64_t free) {
  return {{"letter", letter}, {"host", letter}, {"kind", kind},
          {"label", label},   {"total", total}, {"free", free}};
}

// A PC whose C: and E: have the given sizes; `patch` is merged over that.
json pc_with(uint64_t c_total, uint64_t c_free, uint64_t e_total, uint64_t e_free,
             json patch = json::object()) {
  json d = {{"drives",
             {drive("C", "fixed", "Windows", c_total, c_free),
              drive("E", "removable", "Backup", e_total, e_free)}}};
  // A merge patch joins objects key by key, replaces arrays whole and removes a key given as null.
  // A patch with its own "drives" would therefore drop both drives above.
  d.merge_patch(patch);
  return d;
}

// The run goes into the place set_place() saves by default, so it counts for that place unless a
// test changes run.place. An empty kind is a plain backup, "phone" a phone copy.
Run run_at(int64_t when, bool ok, uint64_t added = 0, std::string kind = "",
           std::string message = "") {
  Run run;
  run.when = when;
  run.ok = ok;
  run.bytes_added = added;
  run.kind = OpenEnum<RunKind>::from_text(kind);
  run.message = std::move(message);
  run.place = "E:\\Ann's Backup";  // the place set_place() sets
  return run;
}

class OverviewTest : public ::testing::Test {
 protected:
  OverviewTest() : clock_(kNow * 1000), use_clock_(clock_) {}

  // A failed ASSERT in here ends this helper alone: the test is marked failed, but its body runs
  // on. The kind saved here is separate from the kind the PC gives drive E:, and the space
  // warnings go by the saved one.
  void set_place(std::string kind = "removable", std::string root = "E:\\") {
    ASSERT_TRUE(update_settings([&](Settings& s) -> Result<void> {
      s.dest = Dest{root, OpenEnum<PlaceKind>::from_text(kind), "Backup", ""};
      return {};
    }));
  }
  // Replaces the whole history. Runs are passed newest first.
  void set_history(const std::vector<hv::Run>& runs) {
    ASSERT_TRUE(platform::replace_file(history_path(), serialize_runs(runs)));
  }
  // Keeps the order of the warnings, so comparing the result checks their order as well as their
  // presence.
  static std::vector<std::string> kinds(const HomeOverview& o) {
    std::vector<std::string> out;
    for (const Warning& w : o.warnings) out.push_back(w.kind);
    return out;
  }

  // Declared before use_clock_, which is built from it: members are made in this order and
  // destroyed in reverse, so the clock outlives its use.
  platform::ManualClock clock_;
  platform::ScopedClock use_clock_;
};

// Decimal units, like the sizes in the warning texts. The boundary cases rely on this: 150 * kGB
// is exactly 15% of kTB.
constexpr uint64_t kTB = 1'000'000'000'000;
constexpr uint64_t kGB = 1'000'000'000;

TEST_F(OverviewTest, NoPlaceStillWarnsOfTheSystemDriveAndTheLastFailure) {
  hv::testing::TempPc pc(pc_with(100 * kGB, 5 * kGB, kTB, kTB));
  // The runs name a place although none is saved. They count all the same: without a current place
  // there is nothing to filter them by.
  set_history({run_at(kNow - 60, false, 0, "phone", "The phone went away."),
               run_at(kNow - 7200, true, 5, "phone"), run_at(kNow - 9000, true, 9)});
  HomeOverview o = build_overview();
  EXPECT_FALSE(o.dest);
  EXPECT_FALSE(o.settings.dest);
  EXPECT_EQ(o.c_total, 100 * kGB);
  EXPECT_EQ(o.c_free, 5 * kGB);
  EXPECT_EQ(kinds(o), (std::vector<std::string>{"c_low", "last_failed"}));
  EXPECT_EQ(o.warnings[1].text, "The last backup did not finish: The phone went away.");
  ASSERT_TRUE(o.last && o.last_ok);
  EXPECT_EQ(o.last->when, kNow - 60);
  EXPECT_EQ(o.last_ok->when, kNow - 7200);  // a good phone copy counts
  // These pin the built-in skip list, version and terms, so a change to one of them has to be made
  // here as well.
  EXPECT_EQ(o.skip.size(), 11u);
  EXPECT_EQ(o.version, "0.2.7");
  EXPECT_TRUE(o.terms_needed);
  EXPECT_EQ(o.terms_version, 1u);
}

TEST_F(OverviewTest, EmptyHistoryHasNoRunsAndNoWarnings) {
  hv::testing::TempPc pc(pc_with(100 * kGB, 50 * kGB, kTB, kTB));
  set_place();
  HomeOverview o = build_overview();
  EXPECT_FALSE(o.last);
  EXPECT_FALSE(o.last_ok);
  EXPECT_TRUE(o.warnings.empty());
  ASSERT_TRUE(o.dest);
  // The folder is named although nobody has made it yet. Its size is then a known 0, unlike the
  // empty value of a size that could not be measured in time.
  EXPECT_EQ(*o.dest, (DestStatus{true, kTB, kTB, "E:\\Ann's Backup", false, 0}));
}

TEST_F(OverviewTest, UnpluggedPlaceGivesOnlyDriveMissing) {
  // With 1 GB free of 1 TB the place would be almost full if it were plugged in; the missing drive
  // must silence that warning.
  hv::testing::TempPc pc(pc_with(100 * kGB, 50 * kGB, kTB, kGB));
  set_place();
  pc.mkdir("E:\\Ann's Backup");
  // Comes after mkdir, so the folder did exist: the overview must still say it does not, with zero
  // sizes, while the drive is away.
  pc.machine().set_present('E', false);
  set_history({run_at(kNow - 100, true, 900 * kGB), run_at(kNow - 200, true)});
  HomeOverview o = build_overview();
  ASSERT_TRUE(o.dest);
  EXPECT_EQ(*o.dest, (DestStatus{false, 0, 0, "E:\\Ann's Backup", false, 0}));
  ASSERT_EQ(o.warnings.size(), 1u);
  EXPECT_EQ(o.warnings[0], (Warning{"drive_missing", "Backup is not plugged in."}));
}

TEST_F(OverviewTest, PlaceSpaceWarnings) {
  // 70 GB in the week since the older run is 10 GB a day, or 300 GB in 30 days. That is more than
  // 250 GB free, which warns, and less than 310 GB, which does not.
  const hv::Run newer = run_at(kNow - 100, true, 70 * kGB);
  // Marks the start of the span; its own 500 GB were added before it and do not count. If they
  // did, 570 GB in a week would foretell over 2 TB a month, and the case with 310 GB free would
  // warn.
  const hv::Run older = run_at(kNow - 100 - 604'800, true, 500 * kGB);  // a week earlier
  // In the 60-day cases 400 GB in nearly 60 days makes about 200 GB a month, above the 160 GB
  // free; with the first run one second older, a single run is left and there is no pace. 160 GB
  // also stays above the 15% line at 150 GB, which keeps drive_low out. One byte under that line
  // the growth would warn too, but drive_low takes its place. A cloud place gets neither warning.
  const struct {
    const char* what;
    std::string kind;
    uint64_t free;
    std::vector<hv::Run> history;
    std::vector<Warning> warnings;
  } cases[] = {
      {"growing 300 GB a month, 250 GB free",
       "removable",
       250 * kGB,
       {newer, older},
       {{"drive_fill_month",
         "At the rate your backups are growing, Backup fills up within about a month (250 GB "
         "free)."}}},
      {"same growth on a cloud place", "cloud", 250 * kGB, {newer, older}, {}},
      {"310 GB free", "removable", 310 * kGB, {newer, older}, {}},
      {"one good run in 60 days", "removable", 250 * kGB, {newer}, {}},
      {"a run exactly 60 days old counts",
       "removable",
       160 * kGB,
       {run_at(kNow - 100, true, 400 * kGB), run_at(kNow - 5'184'000, true)},
       {{"drive_fill_month",
         "At the rate your backups are growing, Backup fills up within about a month (160 GB "
         "free)."}}},
      {"a run older than 60 days does not",
       "removable",
       160 * kGB,
       {run_at(kNow - 100, true, 400 * kGB), run_at(kNow - 5'184'001, true)},
       {}},
      {"failed runs do not count",
       "removable",
       310 * kGB,
       {run_at(kNow - 50, false, 1000 * kGB, "phone", "x"), newer, older},
       {{"last_failed", "The last backup did not finish: x"}}},
      {"exactly 15% free", "removable", 150 * kGB, {}, {}},
      {"a byte under 15% free",
       "folder",
       150 * kGB - 1,
       {newer, older},
       {{"drive_low",
         "Backup is almost full: 150 GB free of 1.00 TB. Plug in a bigger drive soon, or email "
         "Holvanta at support@holvanta.com."}}},
      {"almost full cloud place", "cloud", kGB, {}, {}},
  };
  for (const auto& c : cases) {
    hv::testing::TempPc pc(pc_with(100 * kGB, 50 * kGB, kTB, c.free));
    set_place(c.kind);
    set_history(c.history);
    EXPECT_EQ(build_overview().warnings, c.warnings) << c.what;
  }
}

// A pace measured over a few minutes says nothing of a month: two runs minutes apart would
// otherwise foretell a full drive. From half a day on it does, a span under a day counting as
// a whole one. 250 GB free throughout.
TEST_F(OverviewTest, FillForecastFromRunsHalfADayApart) {
  // The pace is taken times 30 days and held against 250 GB. 10 GB in 12 hours counts as 10 GB a
  // day, so 300 GB. 5 GB in 12 hours counts as 5 GB a day, so 150 GB; by the true span it would be
  // 300 GB and warn. 9 GB in one day gives 270 GB, 16 GB in two days 240 GB.
  const struct {
    const char* what;
    int64_t span;
    uint64_t added;  // by the newer run
    bool warned;
  } cases[] = {
      {"two minutes", 120, 100 * kGB, false},
      {"a minute short of 12 hours", 12 * 3'600 - 60, 100 * kGB, false},
      {"12 hours, 10 GB: 300 GB a month", 12 * 3'600, 10 * kGB, true},
      {"12 hours, 5 GB: a day's 5 GB, not 10", 12 * 3'600, 5 * kGB, false},
      {"a day, 9 GB", 86'400, 9 * kGB, true},
      {"two days, 16 GB", 2 * 86'400, 16 * kGB, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hv::testing::TempPc pc(pc_with(100 * kGB, 50 * kGB, kTB, 250 * kGB));
    set_place();
    set_history({run_at(kNow - 100, true, c.added), run_at(kNow - 100 - c.span, true, 5)});
    EXPECT_EQ(kinds(build_overview()),
              c.warned ? std::vector<std::string>{"drive_fill_month"} : std::vector<std::string>{});
  }
}

TEST_F(OverviewTest, OnlyRunsIntoTheCurrentPlaceCount) {
  const std::string here = "E:\\Ann's Backup";
  const std::string elsewhere = "F:\\Ann's Backup";
  // Takes the run by value, so the same run can be sent to different places without changing the
  // original.
  auto into = [](hv::Run run, const std::string& place) {
    run.place = place;
    return run;
  };
  // Exactly seven days before the run at kNow - 100. The 70 GB of that run thus make 300 GB a
  // month against 250 GB free, while these 500 GB are the starting stock and no growth.
  const hv::Run first_here = into(run_at(kNow - 604'900, true, 500 * kGB), here);
  const Warning fill_month = {
      "drive_fill_month",
      "At the rate your backups are growing, Backup fills up within about a month (250 GB free)."};
  // Runs left out must not reach the last run, the last good run or the warnings. In the second
  // case, a run of no place taken as the start would put 500 GB into little more than a day and
  // foretell a full drive. In the first, a failure on the other drive must not show as
  // last_failed.
  const struct {
    const char* what;
    std::vector<hv::Run> history;
    std::optional<int64_t> last, last_ok;
    std::vector<Warning> warnings;
  } cases[] = {
      {"a new place: the other place's runs say nothing of it",
       {into(run_at(kNow - 50, false, 0, "", "The drive was unplugged."), elsewhere),
        into(run_at(kNow - 100, true, 900 * kGB), elsewhere)},
       std::nullopt,
       std::nullopt,
       {}},
      {"its first backup is no growth, before it a run of no known place",
       {first_here, into(run_at(kNow - 700'000, true, 0), "")},
       kNow - 604'900,
       kNow - 604'900,
       {}},
      {"what came after the first backup is",
       {into(run_at(kNow - 100, true, 70 * kGB), here), first_here,
        into(run_at(kNow - 610'000, true, 0), elsewhere)},
       kNow - 100,
       kNow - 100,
       {fill_month}},
      {"a failure here is the last run",
       {into(run_at(kNow - 50, false, 0, "", "The drive was unplugged."), here), first_here},
       kNow - 50,
       kNow - 604'900,
       {{"last_failed", "The last backup did not finish: The drive was unplugged."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hv::testing::TempPc pc(pc_with(100 * kGB, 50 * kGB, kTB, 250 * kGB));
    set_place();
    set_history(c.history);
    HomeOverview o = build_overview();
    EXPECT_EQ(o.last ? std::optional<int64_t>(o.last->when) : std::nullopt, c.last);
    EXPECT_EQ(o.last_ok ? std::optional<int64_t>(o.last_ok->when) : std::nullopt, c.last_ok);
    EXPECT_EQ(o.warnings, c.warnings);
  }
}

// A history written in the first format, whose records do not say which backup folder they
// went into: each counts for the place its `dest` names (a backup its root, a phone copy its
// label), and a failed backup, which names none, for the place picked now.
TEST_F(OverviewTest, RecordsThatDoNotSayWhereTheyWentCountForThePlaceTheyName) {
  // Builds the record as JSON by hand, because serialize_runs would write the place of the run,
  // and it is the absence of that field that is tested here.
  auto record = [](int64_t when, bool ok, const char* kind, const char* message, const char* dest) {
    json r = json::object();
    r["when"] = when;
    r["ok"] = ok;
    r["kind"] = kind;
    r["message"] = message;
    r["dest"] = dest;
    r["snapshot"] = "";
    for (const char* count :
         {"files_new", "files_changed", "total_files", "total_bytes", "bytes_added"}) {
      r[count] = 0;
    }
    r["seconds"] = 2.5;
    r["problems"] = json::array();
    r["ejected"] = false;
    r["phones"] = json::array();
    return r;
  };
  // Its dest is the very root set_place() saves, which is what ties it to the current place.
  const json finished_here = record(kNow - 1000, true, "", "Finished", "E:\\");
  const json failed = record(kNow - 100, false, "", "Backup is not plugged in.", "");
  const Warning failed_warning = {"last_failed",
                                  "The last backup did not finish: Backup is not plugged in."};
  // The newest record that counts decides. A good phone copy after the failure clears last_failed,
  // whereas the good backup onto F: is passed over and leaves the failure standing. A failed phone
  // copy into "Other stick" raises no warning here.
  const struct {
    const char* what;
    json history;
    std::optional<int64_t> last, last_ok;
    std::vector<Warning> warnings;
  } cases[] = {
      {"a failed backup is the last run",
       {failed, finished_here},
       kNow - 100,
       kNow - 1000,
       {failed_warning}},
      {"a backup onto another drive counts not",
       {record(kNow - 50, true, "", "Finished", "F:\\"), failed, finished_here},
       kNow - 100,
       kNow - 1000,
       {failed_warning}},
      {"a phone copy into this place, named by its label",
       {record(kNow - 50, true, "phone", "Photos and videos copied from Pixel", "Backup"), failed},
       kNow - 50,
       kNow - 50,
       {}},
      {"a phone copy into a place of another label counts not",
       {record(kNow - 50, false, "phone", "The phone was unplugged.", "Other stick"),
        finished_here},
       kNow - 1000,
       kNow - 1000,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hv::testing::TempPc pc(pc_with(100 * kGB, 50 * kGB, kTB, 250 * kGB));
    set_place();
    // Written past set_history(), which would turn the records into the present format.
    ASSERT_TRUE(platform::replace_file(history_path(), c.history.dump()));
    HomeOverview o = build_overview();
    EXPECT_EQ(o.last ? std::optional<int64_t>(o.last->when) : std::nullopt, c.last);
    EXPECT_EQ(o.last_ok ? std::optional<int64_t>(o.last_ok->when) : std::nullopt, c.last_ok);
    EXPECT_EQ(o.warnings, c.warnings);
  }
}

TEST_F(OverviewTest, SystemDriveLowAtItsBoundaries) {
  // On 100 GB the limit is a tenth: 10 GB free is enough, one byte less is not. On 2 TB a tenth
  // would be 200 GB, yet 160 GB is enough and 150 GB is not, so large drives have a ceiling on the
  // limit that lies between those two.
  const struct {
    uint64_t total, free;
    bool low;
  } cases[] = {
      {100 * kGB, 9'999'999'999, true},
      {100 * kGB, 10 * kGB, false},
      {2 * kTB, 150 * kGB, true},
      {2 * kTB, 160 * kGB, false},
  };
  for (const auto& c : cases) {
    hv::testing::TempPc pc(pc_with(c.total, c.free, kTB, kTB));
    HomeOverview o = build_overview();
    EXPECT_EQ(kinds(o), c.low ? std::vector<std::string>{"c_low"} : std::vector<std::string>{})
        << c.total << " " << c.free;
  }
  // The text rounds: one byte under the limit still reads as 10.0 GB.
  hv::testing::TempPc pc(pc_with(100 * kGB, 9'999'999'999, kTB, kTB));
  EXPECT_EQ(build_overview().warnings[0].text,
            "Drive C: is nearly full (10.0 GB free). Windows needs free room on C: to copy files "
            "that are open. Empty the Recycle Bin or remove large files you no longer need.");
}

TEST_F(OverviewTest, AMachineStandingForLinuxSpeaksOfLinuxParts) {
  hv::testing::TempPc pc(pc_with(100 * kGB, 9'999'999'999, kTB, kTB, json{{"system", "linux"}}));
  HomeOverview o = build_overview();
  // Fatal, since the next line reads the first warning and needs it to be there.
  ASSERT_EQ(kinds(o), std::vector<std::string>{"c_low"});
  EXPECT_EQ(o.warnings[0].text, system_drive_low_text(SystemKind::kLinux, "10.0 GB"));
  EXPECT_EQ(o.pc.system, SystemKind::kLinux);
  // The system's name is this PC's, not the description's registry's.
  EXPECT_FALSE(o.pc.windows.starts_with("Windows")) << o.pc.windows;
  // C: is shown as the root of the file system, and E: under /media by user name and drive label.
  // The "*" entry stands last in the list.
  EXPECT_NE(overview_reply(o).find(R"("user":"Ann","system":"linux","paths":[)"
                                   R"({"root":"C:\\","shown":"/"},)"
                                   R"({"root":"E:\\","shown":"/media/Ann/Backup"},)"
                                   R"({"root":"*","shown":"/media/Ann"}]})"),
            std::string::npos);
}

TEST_F(OverviewTest, UnreadableSystemDriveGivesZerosAndNoWarning) {
  // The system drive is taken from the environment, and the PC has no Q:. C: has 1 GB free of 100
  // GB, so a fixed look at C: would warn; and a total of zero must not be read as a full drive.
  hv::testing::TempPc pc(
      pc_with(100 * kGB, kGB, kTB, kTB, json::parse(R"({"env":{"SystemDrive":"Q:"}})")));
  HomeOverview o = build_overview();
  EXPECT_EQ(o.c_total, 0u);
  EXPECT_EQ(o.c_free, 0u);
  EXPECT_TRUE(o.warnings.empty());
}

TEST_F(OverviewTest, UsedCountsEverythingInTheBackupFolderAndStopsAtLinks) {
  hv::testing::TempPc pc(pc_with(100 * kGB, 50 * kGB, kTB, kTB));
  // A size measured by an earlier test would otherwise be taken for this folder's, which has the
  // same path.
  forget_used_size();
  set_place();
  pc.write("E:\\Ann's Backup\\a.txt", "abc");
  pc.write("E:\\Ann's Backup\\Documents\\b.txt", "hello");
  pc.write("E:\\Ann's Backup\\Older copies\\2026-01-01 10.00 AM\\c.txt", "1234567");
  pc.write("E:\\Ann's Backup\\d.txt.holvanta-copy", "xy");
  // The link leads back to the folder it lies in. Following it would count the files again and
  // never reach an end.
  std::filesystem::create_directory_symlink(pc.host("E:\\Ann's Backup"),
                                            pc.host("E:\\Ann's Backup") + "/loop");
  HomeOverview o = build_overview();
  ASSERT_TRUE(o.dest);
  EXPECT_TRUE(o.dest->exists);
  // 3 + 5 + 7 + 2 bytes: older copies and a half-made copy take up room too, so they count.
  EXPECT_EQ(o.dest->used, 17u);
  forget_used_size();
}

// The PC of a test, whose volumes keep a time limit and whose backup folder is walked only once
// the test lets it: a place that stopped answering while its size was measured.
class HeldWalk : public testing::ForwardingMachine {
 public:
  using ForwardingMachine::ForwardingMachine;
  // Short enough for the test to wait out, and far below the 30 seconds it allows for an answer.
  std::optional<std::chrono::milliseconds> volume_limit() override {
    return std::chrono::seconds(2);
  }
  // Holds back a listing in the backup folder until let_walk(). Listings elsewhere pass at once,
  // so the rest of the overview can still be built.
  R<std::vector<platform::FileInfo>> list_dir(std::string_view p, bool stored) override {
    if (p.starts_with("E:\\Ann's Backup")) walk_->wait();
    return inner_.list_dir(p, stored);
  }
  // To be called once: the latch starts at 1 and must not be counted below zero. Once open it
  // stays open, so later walks are not held.
  void let_walk() { walk_->count_down(); }

 private:
  std::shared_ptr<std::latch> walk_ = std::make_shared<std::latch>(1);
};

TEST_F(OverviewTest, ASizeNotMeasuredWithinTheTimeLimitIsNotKnownUntilItIs) {
  hv::testing::TempPc pc(pc_with(100 * kGB, 50 * kGB, kTB, kTB));
  forget_used_size();
  set_place();
  pc.write("E:\\Ann's Backup\\a.txt", "abc");
  auto owned = std::make_unique<HeldWalk>(pc.machine());
  // The installed machine owns the object from here on; this pointer is good for as long as
  // `installed` lives, to the end of the test.
  HeldWalk* held = owned.get();
  platform::ScopedMachine installed(std::move(owned));
  // Built on another thread so that the wait below can give up, where a direct call would hang the
  // test.
  auto first = std::async(std::launch::async, [] { return build_overview(); });
  // Generous: waiting for the walk, it would never come.
  bool answered = first.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Must come before the ASSERT. If that fails the test returns, and the future of std::async
  // waits in its destructor for the overview, which might still be stuck at the latch.
  held->let_walk();
  ASSERT_TRUE(answered) << "the overview waited for the walk";
  HomeOverview o = first.get();
  ASSERT_TRUE(o.dest);
  // The folder is known to exist and the drive's sizes are there; just the used size is empty, and
  // the reply gives it as null instead of a misleading 0.
  EXPECT_EQ(*o.dest, (DestStatus{true, kTB, kTB, "E:\\Ann's Backup", true, std::nullopt}));
  EXPECT_NE(overview_reply(o).find(R"("exists":true,"used":null})"), std::string::npos);
  // The measure went on alone, and an overview once it has ended has the size.
  while (!o.dest->used) o = build_overview();
  EXPECT_EQ(o.dest->used, 3u);
  forget_used_size();
}

TEST_F(OverviewTest, TermsNeededAgainWhenNewerTermsComeIntoForce) {
  hv::testing::TempPc pc;
  ASSERT_TRUE(update_settings([](Settings& s) -> Result<void> {
    s.terms_accepted = 1;
    return {};
  }));
  HomeOverview o = build_overview();
  // Version 1 was accepted and version 1 is in force. Below, the accepted version stays the same
  // and the terms file alone moves to 2, so the file has to be read again for the second overview.
  EXPECT_FALSE(o.terms_needed);
  ASSERT_TRUE(platform::replace_file(
      terms_path(),
      R"({"version":2,"updated":"","title":"T","intro":"","sections":[{"heading":"1.","paras":[]}]})"));
  o = build_overview();
  EXPECT_TRUE(o.terms_needed);
  EXPECT_EQ(o.terms_version, 2u);
}

TEST_F(OverviewTest, PcFactsOfADescribedMachine) {
  const std::string key = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\";
  // From build 22000 on, "Windows 10" in the product name becomes "Windows 11". Spaces around the
  // name and a plus sign before the build are tolerated. A build that is no whole number, is not
  // stored as text, or is 2^32 and so too big for 32 bits, leaves the name as it is. A name that
  // is absent or has 512 characters gives plain "Windows"; 511 are still kept.
  const struct {
    json registry;
    std::string windows;
  } cases[] = {
      {{{key + "ProductName", "Windows 10 Home"}, {key + "CurrentBuildNumber", "22000"}},
       "Windows 11 Home 64-bit"},
      {{{key + "ProductName", "Windows 10 Home"}, {key + "CurrentBuildNumber", "21999"}},
       "Windows 10 Home 64-bit"},
      {{{key + "ProductName", " Windows 10 Pro "}, {key + "CurrentBuildNumber", "+26100"}},
       "Windows 11 Pro 64-bit"},
      {{{key + "ProductName", "Windows 10 Home"}, {key + "CurrentBuildNumber", "22k"}},
       "Windows 10 Home 64-bit"},
      {{{key + "ProductName", "Windows 10 Home"}, {key + "CurrentBuildNumber", 26100}},
       "Windows 10 Home 64-bit"},
      {{{key + "ProductName", "Windows 10 Home"}, {key + "CurrentBuildNumber", "4294967296"}},
       "Windows 10 Home 64-bit"},
      {{{key + "CurrentBuildNumber", "26100"}}, "Windows 64-bit"},
      {{{key + "ProductName", std::string(511, 'W')}}, std::string(511, 'W') + " 64-bit"},
      {{{key + "ProductName", std::string(512, 'W')}}, "Windows 64-bit"},
  };
  for (const auto& c : cases) {
    hv::testing::TempPc pc(json{{"registry", c.registry}});
    EXPECT_EQ(pc_facts().windows, c.windows) << c.registry.dump();
  }

  // The backslash sequences in this raw string are JSON escapes, so the processor name really
  // holds a tab and ends in a no-break space. Both must go: runs of blanks become one space and
  // the ends are trimmed. The null takes the computer name away, which leaves "PC".
  hv::testing::TempPc pc(json::parse(R"({
    "registry": {"HKLM\\HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0\\ProcessorNameString":
                 "  Intel(R) Core(TM)\t i7-9700   CPU @ 3.00GHz\u00a0"},
    "env": {"COMPUTERNAME": null}
  })"));
  PcFacts facts = pc_facts();
  EXPECT_EQ(facts.cpu, "Intel(R) Core(TM) i7-9700 CPU @ 3.00GHz");
  EXPECT_EQ(facts.name, "PC");
  EXPECT_EQ(facts.home, "C:\\Users\\Ann");
  EXPECT_EQ(facts.user, "Ann");
  // The description gives no memory size, so the form is checked and not the amount.
  EXPECT_TRUE(std::regex_match(facts.ram, std::regex(R"(\d+\.\d GB RAM)"))) << facts.ram;
}

TEST(PcFactsHost, SystemFilesRead) {
  // PRETTY_NAME wins even when NAME stands before it. Without it, NAME and VERSION are joined, and
  // quotes of either sort are taken off.
  EXPECT_EQ(os_release_name("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 "
                            "(bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(os_release_name("NAME=Fedora\nVERSION='40 (Workstation)'\n"),
            "Fedora 40 (Workstation)");
  EXPECT_EQ(os_release_name("ID=x\n"), "");
  // The first "model name" counts, and the number after the lower-case "processor" is not mistaken
  // for it. The capitalised "Processor" serves when there is no model name.
  EXPECT_EQ(cpuinfo_model("processor\t: 0\nmodel name\t: AMD  Ryzen 7\n\nmodel name\t: other\n"),
            "AMD Ryzen 7");
  EXPECT_EQ(cpuinfo_model("Processor\t: ARMv7 rev 4\nHardware\t: BCM2835\n"), "ARMv7 rev 4");
  EXPECT_EQ(cpuinfo_model("flags\t: fpu\n"), "");

  testing::TempPc pc;
  // From here the facts come from the system the tests run on, so the checks below ask for what
  // holds on any Linux and not for exact values.
  platform::ScopedMachine host(
      std::make_unique<platform::HostMachine>(testing::own_host_options(pc.dir())));
  PcFacts facts = pc_facts();
  EXPECT_TRUE(facts.windows.ends_with(" 64-bit")) << facts.windows;
  EXPECT_FALSE(facts.windows.starts_with("Windows")) << facts.windows;
  EXPECT_FALSE(facts.name.empty());
  // Fatal, because back() on an empty list is undefined.
  ASSERT_GE(facts.paths.size(), 2u);
  EXPECT_EQ(facts.paths.back().root, "*");
  EXPECT_NE(std::find(facts.paths.begin(), facts.paths.end(), ShownRoot{"C:\\", "/"}),
            facts.paths.end());
}

// Compares the whole reply byte for byte, so the order of keys is fixed too. Fields not set here
// appear with their defaults: changing a default in Settings, PhoneSetting or Run changes this
// text.
TEST(OverviewReply, GoldenForm) {
  HomeOverview o;
  o.pc = {.windows = "Windows 11 Home 64-bit",
          .cpu = "Intel",
          .ram = "15.8 GB RAM",
          .name = "ANN-PC",
          .home = "C:\\Users\\Ann",
          .user = "Ann",
          .system = SystemKind::kWindows,
          .paths = {}};
  o.version = "0.2.7";
  o.settings.dest = Dest{"E:\\", PlaceKind::kRemovable, "Backup", ""};
  o.settings.setup_done = true;
  PhoneSetting phone;
  phone.key = "k";
  phone.name = "Ann's phone";
  phone.kind = PhoneKind::kAndroid;
  phone.folder = "Ann's phone";
  o.settings.phones = {phone};
  o.dest = DestStatus{true, 2000, 300, "E:\\Ann's Backup", true, 17};
  o.c_total = 5000;
  o.c_free = 100;
  hv::Run failed;
  failed.when = -5;
  // The last byte is no UTF-8. The reply must still be valid JSON, so it comes out as U+FFFD, the
  // three bytes that stand outside the raw strings below, where their escapes take effect.
  failed.message = "Could not read E:\\\xff";
  // A whole number on purpose: seconds is a fraction in the reply and has to keep its ".0".
  failed.seconds = 12;
  o.last = failed;
  o.warnings = {{"last_failed", "The last backup did not finish: x\ny"}};
  o.skip = {"*.tmp"};
  o.terms_needed = true;
  o.terms_version = 1;
  o.update = {"error", "", "Could not check for updates: offline", 1700000000};
  EXPECT_EQ(
      overview_reply(o),
      R"({"pc":{"windows":"Windows 11 Home 64-bit","cpu":"Intel","ram":"15.8 GB RAM",)"
      R"("name":"ANN-PC","home":"C:\\Users\\Ann","user":"Ann","system":"windows","paths":[]},)"
      R"("version":"0.2.7",)"
      R"("settings":{"mode":"all","picked":[],"extra":[],)"
      R"("dest":{"root":"E:\\","kind":"removable","label":"Backup","folder":""},)"
      R"("eject_after":false,"watch_drive":true,"freq":"daily","every_hours":4,"days":[1,3,5],)"
      R"("month_mode":"day","month_day":1,"month_nth":1,"month_wday":6,"dates":[],"at_min":1200,)"
      R"("setup_done":true,"terms_accepted":0,"phones":[{"key":"k","name":"Ann's phone",)"
      R"("kind":"android","folder":"Ann's phone","on":false,"last_ok":0,"last_try":0,)"
      R"("last":{"name":"","files":0,"bytes":0,"kept":0,"media":0,"oldest":"","newest":"",)"
      R"("also_in_backup":0,"folder":"","on_phone_files":0,"on_phone_bytes":0,"storage_total":0,)"
      R"("storage_free":0,"problem":"","errors":[]}}],"cloud_fetch":true},)"
      R"("dest":{"present":true,"total":2000,"free":300,"folder":"E:\\Ann's Backup",)"
      R"("exists":true,"used":17},"c_total":5000,"c_free":100,)"
      R"("last":{"when":-5,"ok":false,"kind":"","message":"Could not read E:\\)"
      "\xef\xbf\xbd"
      R"(","dest":"","snapshot":"","files_new":0,"files_changed":0,"total_files":0,)"
      R"("total_bytes":0,"bytes_added":0,"seconds":12.0,"problems":[],"ejected":false,)"
      R"("phones":[]},"last_ok":null,)"
      R"("warnings":[{"kind":"last_failed","text":"The last backup did not finish: x\ny"}],)"
      R"("skip":["*.tmp"],"terms_needed":true,"terms_version":1,)"
      R"("update":{"state":"error","version":"","message":"Could not check for updates: )"
      R"(offline","checked_at":1700000000}})");
}

TEST(OverviewReply, NoPlaceIsNull) {
  // What is absent is written as null and an empty list as [], so a reader finds the same keys in
  // any reply.
  std::string reply = overview_reply(HomeOverview{});
  EXPECT_NE(reply.find(R"("dest":null,"c_total":0)"), std::string::npos);
  EXPECT_NE(reply.find(R"("last":null,"last_ok":null,"warnings":[],"skip":[])"), std::string::npos);
}

}  // namespace
}  // namespace hv
