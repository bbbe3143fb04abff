#include "report/report_build.h"

#include <gtest/gtest.h>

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
#include "testing/temp_pc.h"
#include "testing/zone_guard.h"

namespace hv {
namespace {

using nlohmann::json;
using Facts = std::vector<std::pair<std::string, std::string>>;

constexpr int64_t kNow = 1'780'000'000;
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
  ReportBuildTest() : pc_(ann_pc()), clock_(kNow * 1000), use_clock_(clock_), zone_("UTC") {
    forget_used_size();
  }

  // A file of `size` bytes written now, with `attributes` added to its own.
  void put(const std::string& under_user, size_t size, uint32_t attributes = 0) {
    std::string path = kUser + under_user;
    pc_.write(path, std::string(size, 'x'));
    auto& m = platform::machine();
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

  std::string set_place() {
    Dest dest{"E:\\", "removable", "Backup", ""};
    EXPECT_TRUE(update_settings([&](Settings& s) -> Result<void> {
      s.dest = dest;
      return {};
    }));
    std::string folder = backup_folder_path(dest);
    pc_.write(folder + "\\Documents\\a.txt.holvanta-copy", "abc");
    return folder;
  }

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
  int64_t later = clock_.monotonic_ms() + 1;
  struct Case {
    std::string path;
    std::optional<std::string_view> ext;
    int64_t deadline;
    FolderStats want;
  };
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

TEST_F(ReportBuildTest, SectionsComeInOrderWithTheirFacts) {
  fill_pc(/*cloud_fetch=*/false);
  Report r = build_report(false);
  EXPECT_EQ(sections_and_titles(r), (std::vector<std::pair<std::string, std::string>>{
                                        {"pc", "Documents"},
                                        {"pc", "Pictures"},
                                        {"pc", "Downloads"},
                                        {"pc", "Files kept only online"},
                                        {"cloud", "OneDrive"},
                                        {"note", "Photos and email kept only on the internet"}}));
  ASSERT_EQ(r.lines.size(), 6u);
  EXPECT_FALSE(r.backup);
  EXPECT_EQ(r.total_files, 0u);
  EXPECT_EQ(r.made, kNow);

  const ReportLine& docs = r.lines[0];
  EXPECT_EQ(docs.kind, "ok");
  EXPECT_EQ(docs.summary, "2 files \u00b7 1 MB");
  EXPECT_EQ(docs.path, "C:\\Users\\Ann\\Documents");
  EXPECT_EQ(docs.facts, (Facts{{"In the backup", "Yes"},
                               {"Files", "2"},
                               {"Size", "1 MB"},
                               {"Last changed", "Today"},
                               {"Kept in", "This PC only"}}));
  EXPECT_EQ(docs.action, "");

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
  EXPECT_EQ(r.lines[5].summary, "Not on this PC, so not in this backup");
}

TEST_F(ReportBuildTest, FetchingOnlineFilesDropsTheirLine) {
  fill_pc(/*cloud_fetch=*/true);
  Report r = build_report(false);
  ASSERT_EQ(r.lines.size(), 5u);
  EXPECT_EQ(r.lines[2].title, "Downloads");
  EXPECT_EQ(r.lines[2].facts.back().second,
            "1 file (2 MB): downloaded during the backup, then put back online");
  EXPECT_EQ(r.lines[3].section, "cloud");
}

TEST_F(ReportBuildTest, BackupBlockWithAndWithoutARunningJob) {
  fill_pc(/*cloud_fetch=*/false);
  std::string folder = set_place();
  hv::Run failed, good;
  failed.when = kNow - 10;
  good.when = kNow - 100;
  good.ok = true;
  ASSERT_TRUE(platform::replace_file(history_path(), serialize_runs({failed, good})));

  for (bool running : {false, true}) {
    SCOPED_TRACE(running);
    Report r = build_report(running);
    ASSERT_TRUE(r.backup);
    ReportBackup want;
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

TEST_F(ReportBuildTest, AnUnreachablePlaceGetsNoEstimate) {
  fill_pc(/*cloud_fetch=*/false);
  Dest dest{"F:\\", "removable", "", "Ann's Backup"};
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

}  // namespace
}  // namespace hv
