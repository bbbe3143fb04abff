// Backups run again and again over trees that once made them move or mix up copies.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include "caches/caches.h"
#include "engine/backup_run.h"
#include "engine/older_copies.h"
#include "engine/search_index.h"
#include "platform/machine.h"
#include "records/history.h"
#include "records/settings_file.h"
#include "testing/backup_runs.h"
#include "testing/temp_pc.h"

namespace hv {
namespace {

using testing::back_up;

using nlohmann::json;

constexpr char kBackup[] = "E:\\Ann's Backup";
constexpr uint64_t kBaseTime = 133'500'000'000'000'000ULL;  // a Windows file time in 2024

// The program's own records live outside the profile, so a run with nothing new copies
// nothing at all.
json outside_records(json patch = json::object()) {
  patch["known_folders"]["RoamingAppData"] = "C:\\Roaming";
  return patch;
}

// The names a folder holds, exactly as stored.
std::set<std::string> names_in(testing::TempPc& pc, const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(pc.host(dir))) {
    names.insert(e.path().filename().string());
  }
  return names;
}

// A file of that exact name, beside any whose name differs only in case.
void write_exact(testing::TempPc& pc, const std::string& dir, const std::string& name,
                 const std::string& content) {
  pc.mkdir(dir);
  std::ofstream(pc.host(dir) + "/" + name, std::ios::trunc) << content;
  ASSERT_TRUE(platform::machine().set_last_write(dir + "\\" + name, kBaseTime));
}

std::string read_exact(testing::TempPc& pc, const std::string& dir, const std::string& name) {
  std::ifstream in(pc.host(dir) + "/" + name);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RepeatBackup, TheBackupsOwnFoldersStayPutUnderAProfileUsingTheirNames) {
  testing::TempPc pc(outside_records());
  testing::save_usb_place("all");
  const std::string ann = "C:\\Users\\Ann\\", backup = std::string(kBackup) + "\\";
  pc.write(ann + "Phones\\list.txt", "my own phones list");
  pc.write(ann + "Older copies\\notes.txt", "my own older copies");
  pc.write(ann + "Documents\\a.txt", "a");
  const std::string phone = backup + "Phones\\Ann's phone\\2024\\IMG_1.jpg";
  pc.write(phone, "photo");
  const std::vector<std::string> sets = {"2024-01-01 09.00 AM", "2024-02-01 09.00 AM",
                                         "2024-03-01 09.00 AM"};
  for (const auto& set : sets) {
    pc.write(backup + "Older copies\\" + set + "\\Documents\\old.txt", set);
  }

  hv::Run first = back_up();
  EXPECT_EQ(first.files_new, 3u);
  hv::Run second = back_up();
  EXPECT_EQ(second.files_new + second.files_changed, 0u);
  EXPECT_EQ(second.message, "Finished");

  EXPECT_EQ(pc.read(phone), "photo");
  EXPECT_EQ(pc.read(backup + "Phones\\list.txt"), "my own phones list");
  ASSERT_EQ(list_older_copies(kBackup).size(), 3u);
  for (const auto& set : sets) {
    EXPECT_EQ(pc.read(backup + "Older copies\\" + set + "\\Documents\\old.txt"), set);
  }
  std::set<std::string> older = {sets.begin(), sets.end()};
  older.insert("notes.txt");
  EXPECT_EQ(names_in(pc, backup + "Older copies"), older);
}

// index.html and Index.html side by side on the PC, as a Linux PC allows, backed up three times.
void case_twins_three_times(bool both_fit) {
  json e = {{"letter", "E"}, {"host", "E"}, {"kind", "removable"}, {"label", "Backup"}};
  if (both_fit) e["case_sensitive"] = true;
  testing::TempPc pc(
      outside_records({{"drives", {{{"letter", "C"}, {"host", "C"}, {"kind", "fixed"}}, e}}}));
  if (both_fit && !platform::machine().names_differ_by_case("E:\\")) {
    GTEST_SKIP() << "this machine cannot yet describe a place that tells letter case apart";
  }
  testing::save_usb_place("pick", {"Documents"});
  const std::string docs = "C:\\Users\\Ann\\Documents";
  const std::string copies = std::string(kBackup) + "\\Documents";
  write_exact(pc, docs, "index.html", "lower");
  write_exact(pc, docs, "Index.html", "UPPER!");
  pc.write(docs + "\\plain.txt", "p");
  const std::string note = docs +
                           "\\index.html: a file whose name differs only in letter case is "
                           "already in the backup folder, and this one cannot be kept beside it "
                           "there.";
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    hv::Run r = back_up();
    EXPECT_EQ(r.files_new, run == 1 ? (both_fit ? 3u : 2u) : 0u);
    EXPECT_EQ(r.files_changed, 0u);
    EXPECT_EQ(r.problems, both_fit ? std::vector<std::string>{} : std::vector<std::string>{note});
    EXPECT_TRUE(list_older_copies(kBackup).empty());
    // Each copy holds its own file's bytes, under its own name.
    std::set<std::string> names = {"Index.html", "plain.txt"};
    if (both_fit) names.insert("index.html");
    EXPECT_EQ(names_in(pc, copies), names);
    EXPECT_EQ(read_exact(pc, copies, "Index.html"), "UPPER!");
    if (both_fit) {
      EXPECT_EQ(read_exact(pc, copies, "index.html"), "lower");
    }
  }
  if (!both_fit) return;

  // Both change in one run: each older copy keeps its own name, and search shows no other.
  write_exact(pc, docs, "index.html", "lower, changed");
  write_exact(pc, docs, "Index.html", "UPPER, changed!");
  hv::Run changed = back_up();
  EXPECT_EQ(changed.files_changed, 2u);
  auto sets = list_older_copies(kBackup);
  ASSERT_EQ(sets.size(), 1u);
  std::string set_docs = sets[0].path + "\\Documents";
  EXPECT_EQ(names_in(pc, set_docs), (std::set<std::string>{"Index.html", "index.html"}));
  EXPECT_EQ(read_exact(pc, set_docs, "index.html"), "lower");
  EXPECT_EQ(read_exact(pc, set_docs, "Index.html"), "UPPER!");
  search_index_slot().wait_while_coming();  // made from the run's changes after its job
  auto found = find_files("index");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->dump().find("(2)"), std::string::npos) << found->dump();
  // A build the search asked for ends before the machine it walks goes.
  EXPECT_TRUE(wait_for_index_builds(std::chrono::minutes(1)));
}

TEST(RepeatBackup, CaseTwinsWhereOneNameFits) { case_twins_three_times(false); }
TEST(RepeatBackup, CaseTwinsWhereBothNamesFit) { case_twins_three_times(true); }

}  // namespace
}  // namespace hv
