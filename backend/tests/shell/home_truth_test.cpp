// What Home and the data report say about the backup, driven as the page drives them: a new
// place, the program's own records, an earlier backup on another drive, a backup that fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/machine.h"
#include "records/settings_file.h"
#include "shell/bridge_session.h"
#include "testing/temp_pc.h"

namespace hv {
namespace {

using nlohmann::json;

constexpr char kDocs[] = "C:\\Users\\Ann\\Documents";

json drive(const char* letter, const char* label, uint64_t total = 0, uint64_t free = 0) {
  json d = {{"letter", letter},
            {"host", letter},
            {"kind", letter[0] == 'C' ? "fixed" : "removable"},
            {"label", label}};
  if (total != 0) {
    d["total"] = total;
    d["free"] = free;
  }
  return d;
}

void back_up_documents() {
  ASSERT_TRUE(update_settings([](Settings& s) -> Result<void> {
    s.mode = "pick";
    s.picked = {"Documents"};
    return {};
  }));
}

json place_on(testing::BridgeSession& session, const char* root, const char* folder) {
  return session.invoke(
      "set_destination",
      {{"root", root}, {"kind", "removable"}, {"label", "Backup"}, {"folder", folder}});
}

json backed_up(testing::BridgeSession& session) {
  EXPECT_EQ(session.invoke("start_backup", json::object()), nullptr);
  return session.ended_job();
}

// Home's files, asked again as the page asks while the answer says the backup is still being
// read.
json home_files_known(testing::BridgeSession& session) {
  json home;
  for (int asked = 0; asked < 6000; ++asked) {
    home = session.invoke("home_files", json::object());
    if (home["complete"] != false) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return home;
}

// What Home's heading and the data report (as the page reads it after a job) each say the
// last backup left out; "" where one says nothing is.
using MissesTold = std::pair<std::string, std::string>;  // Home's, the report's

MissesTold misses_told(testing::BridgeSession& session) {
  MissesTold told;
  const json overview = session.invoke("overview", json::object());
  for (const json& w : overview["warnings"]) {
    if (w["kind"] == "files_missed") told.first = w["text"];
  }
  const json report = session.invoke("data_report", {{"force", true}});
  for (const json& line : report["lines"]) {
    if (line["kind"] == "warn" && line["title"] == "Some files are not in the backup") {
      EXPECT_EQ(line["section"], "pc");
      told.second = line["text"];
    }
  }
  return told;
}

bool has_warning(const json& overview, const std::string& kind) {
  for (const json& w : overview["warnings"]) {
    if (w["kind"] == kind) return true;
  }
  return false;
}

TEST(HomeTruth, ANewPlaceIsNotProtectedByTheRunsIntoAnother) {
  // 600 MB free: room for a first copy of 25 MB, which taken for a day's growth would fill
  // the drive within a month.
  testing::TempPc pc(
      json{{"drives", {drive("C", "Windows"), drive("E", "Backup", 1'000'000'000, 600'000'000)}}});
  testing::BridgeSession session;
  back_up_documents();
  pc.write(std::string(kDocs) + "\\a.txt", "a");
  ASSERT_EQ(place_on(session, "E:\\", "First")["status"], "created");
  ASSERT_TRUE(backed_up(session)["error"].is_null());
  json overview = session.invoke("overview", json::object());
  EXPECT_EQ(overview["last_ok"]["place"], "E:\\First");
  const json first_when = overview["last_ok"]["when"];

  ASSERT_EQ(place_on(session, "E:\\", "Second")["status"], "created");
  overview = session.invoke("overview", json::object());
  EXPECT_TRUE(overview["last"].is_null()) << overview["last"];
  EXPECT_TRUE(overview["last_ok"].is_null()) << overview["last_ok"];
  json home = session.invoke("home_files", json::object());
  EXPECT_EQ(home["backups"], 0);
  EXPECT_TRUE(home["latest"].is_null());
  EXPECT_EQ(home["recent"], json::array());

  pc.write(std::string(kDocs) + "\\big.bin", std::string(25'000'000, 'b'));
  ASSERT_TRUE(backed_up(session)["error"].is_null());
  overview = session.invoke("overview", json::object());
  EXPECT_EQ(overview["last_ok"]["place"], "E:\\Second");
  EXPECT_FALSE(has_warning(overview, "drive_fill_month")) << overview["warnings"];

  // Back at the first place, and after its folder is renamed, its own run counts again.
  ASSERT_EQ(place_on(session, "E:\\", "First")["status"], "found");
  json renamed = session.invoke("rename_backup_folder", {{"name", "Renamed"}});
  ASSERT_EQ(renamed["status"], "renamed") << renamed;
  overview = session.invoke("overview", json::object());
  EXPECT_EQ(overview["last_ok"]["place"], "E:\\Renamed");
  EXPECT_EQ(overview["last_ok"]["when"], first_when);
  home = session.invoke("home_files", json::object());
  EXPECT_EQ(home["backups"], 1);
  EXPECT_EQ(home["latest"], first_when);
}

TEST(HomeTruth, AnEarlierBackupOnAnotherDriveIsNoFolderToAdd) {
  testing::TempPc pc(
      json{{"drives", {drive("C", "Windows"), drive("E", "Backup"), drive("F", "SANDISK")}}});
  testing::BridgeSession session;
  back_up_documents();
  pc.write(std::string(kDocs) + "\\a.txt", "a");
  pc.write("F:\\Holiday\\beach.jpg", "the user's own photo");
  ASSERT_EQ(place_on(session, "F:\\", "Backup")["status"], "created");
  ASSERT_TRUE(backed_up(session)["error"].is_null());
  ASSERT_EQ(place_on(session, "E:\\", "Backup")["status"], "created");

  json report = session.invoke("data_report", {{"force", true}});
  json folders;
  for (const json& line : report["lines"]) {
    if (line["section"] != "drives" || line["path"] != "F:\\") continue;
    for (const json& fact : line["facts"]) {
      if (fact[0] == "Folders") folders = fact[1];
    }
  }
  EXPECT_EQ(folders, "Holiday") << report["lines"];
}

TEST(HomeTruth, AFinishedBackupThatLeftFilesOutIsNotTakenForAllOfThem) {
  testing::TempPc pc(json::parse(R"({"faults": [
      {"path": "E:\\Backup\\Documents\\refused.txt.holvanta-copy", "op": "create",
       "code": 5}]})"));
  testing::BridgeSession session;
  back_up_documents();
  pc.write(std::string(kDocs) + "\\a.txt", "a");
  pc.write(std::string(kDocs) + "\\refused.txt", "r");
  ASSERT_EQ(place_on(session, "E:\\", "Backup")["status"], "created");
  json job = backed_up(session);
  ASSERT_TRUE(job["error"].is_null()) << job["error"];
  EXPECT_EQ(job["result"]["message"], "Finished, with 1 note");
  EXPECT_EQ(job["result"]["missed_files"], 1);
  json overview = session.invoke("overview", json::object());
  EXPECT_TRUE(overview["last_ok"]["ok"]);
  EXPECT_EQ(overview["warnings"],
            json::parse(R"([{"kind": "files_missed", "text": "The last backup could not copy )"
                        R"(1 file. History lists which, and why."}])"));
  const std::string missed = "The last backup could not copy 1 file. History lists which, and why.";
  EXPECT_EQ(misses_told(session), (MissesTold{missed, missed}));

  // Once the file is gone from the PC, nothing is missing any more.
  std::filesystem::remove(pc.host(std::string(kDocs) + "\\refused.txt"));
  ASSERT_TRUE(backed_up(session)["error"].is_null());
  overview = session.invoke("overview", json::object());
  EXPECT_EQ(overview["warnings"], json::array());
  EXPECT_FALSE(overview["last_ok"].contains("missed_files")) << overview["last_ok"];
  EXPECT_EQ(misses_told(session), MissesTold{});
}

// report.txt and Report.txt side by side in Documents, as a Linux PC allows, backed up to a
// drive that cannot tell them apart: one of them is left out, and Home and the report say so
// alike, until a backup into another place that holds both.
TEST(HomeTruth, HomeAndTheReportTellACaseTwinLeftOutAlike) {
  json case_sensitive = drive("F", "Linux");
  case_sensitive["case_sensitive"] = true;
  testing::TempPc pc(
      json{{"drives", {drive("C", "Windows"), drive("E", "Backup"), case_sensitive}}});
  testing::BridgeSession session;
  back_up_documents();
  pc.write(std::string(kDocs) + "\\a.txt", "a");
  for (const char* name : {"report.txt", "Report.txt"}) {
    std::ofstream(pc.host(kDocs) + "/" + name) << name;
  }
  ASSERT_EQ(place_on(session, "E:\\", "Backup")["status"], "created");
  json job = backed_up(session);
  ASSERT_TRUE(job["error"].is_null()) << job["error"];
  EXPECT_EQ(job["result"]["missed_files"], 1);
  const std::string missed = "The last backup could not copy 1 file. History lists which, and why.";
  EXPECT_EQ(misses_told(session), (MissesTold{missed, missed}));

  if (!platform::machine().names_differ_by_case("F:\\")) {
    GTEST_SKIP() << "this machine cannot yet describe a place that tells letter case apart";
  }
  ASSERT_EQ(place_on(session, "F:\\", "Backup")["status"], "created");
  EXPECT_EQ(misses_told(session), MissesTold{}) << "the other place's run says nothing of this one";
  ASSERT_TRUE(backed_up(session)["error"].is_null());
  EXPECT_EQ(misses_told(session), MissesTold{});
}

TEST(HomeTruth, ABackupThatFailsAfterCopyingLeavesNoStaleReport) {
  // Files of a folder are copied before its sub-folders', and a worker takes a file only once
  // it is done with its last: every file of Documents is handed out, most of them copied,
  // before the one whose copy finds the drive full.
  testing::TempPc pc(json::parse(R"({"faults": [
      {"path": "E:\\Backup\\Documents\\Sub\\last.txt.holvanta-copy", "op": "create",
       "code": 112}]})"));
  testing::BridgeSession session;
  back_up_documents();
  for (int i = 0; i < 20; ++i) pc.write(std::string(kDocs) + "\\" + std::to_string(i) + ".txt");
  pc.write(std::string(kDocs) + "\\Sub\\last.txt", "last");
  ASSERT_EQ(place_on(session, "E:\\", "Backup")["status"], "created");
  EXPECT_EQ(session.invoke("data_report", {{"force", false}})["backup"]["next_files"], 21);

  EXPECT_EQ(backed_up(session)["error"], "The backup drive is full.");
  json next = session.invoke("data_report", {{"force", false}})["backup"]["next_files"];
  EXPECT_LT(next, 21);
  EXPECT_EQ(next, session.invoke("data_report", {{"force", true}})["backup"]["next_files"]);
}

// A run that never got to a place belongs to none; once another place is picked, Home tells
// of its runs and lists its files, each of which can be got back, and back at the first place
// its own last run tells what it copied and lists exactly those files.
TEST(HomeTruth, AfterAPlaceChangeHomeSpeaksOfTheNewPlace) {
  testing::TempPc pc(json{{"drives", {drive("C", "Windows"), drive("E", "Backup")}}});
  testing::BridgeSession session;
  back_up_documents();
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    pc.write(std::string(kDocs) + "\\" + name, name);
  }
  EXPECT_EQ(backed_up(session)["error"], "Pick where to keep the backup first.");
  ASSERT_EQ(place_on(session, "E:\\", "First")["status"], "created");
  ASSERT_TRUE(backed_up(session)["error"].is_null());
  // The first place's last run copies one file.
  pc.write(std::string(kDocs) + "\\d.txt", "d");
  ASSERT_TRUE(backed_up(session)["error"].is_null());

  ASSERT_EQ(place_on(session, "E:\\", "Second")["status"], "created");
  json overview = session.invoke("overview", json::object());
  EXPECT_TRUE(overview["last"].is_null()) << overview["last"];
  EXPECT_FALSE(has_warning(overview, "last_failed")) << overview["warnings"];
  ASSERT_TRUE(backed_up(session)["error"].is_null());
  overview = session.invoke("overview", json::object());
  EXPECT_EQ(overview["last"]["place"], "E:\\Second");

  // What Home lists, each got back from the place it names; how many the last run copied is
  // how many are listed.
  auto home_told = [&](const std::string& place) {
    json home = home_files_known(session);
    std::vector<std::string> names;
    for (const json& hit : home["recent"]) {
      names.push_back(hit["name"]);
      std::string copy = hit["versions"][0]["path"];
      EXPECT_TRUE(copy.starts_with(place + "\\")) << copy;
      EXPECT_EQ(session.invoke("start_restore", {{"path", copy}, {"name", hit["name"]}}), nullptr);
      json job = session.ended_job();
      EXPECT_TRUE(job["error"].is_null()) << job["error"];
      EXPECT_EQ(job["result"]["files"], 1);
      EXPECT_EQ(session.invoke("clear_job", json::object()), nullptr);
    }
    EXPECT_EQ(home["recent_total"], names.size()) << home;
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(home_told("E:\\Second"),
            (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "d.txt"}));

  // recent.json was last written for the second place; the first place's last run still tells
  // what it copied.
  ASSERT_EQ(place_on(session, "E:\\", "First")["status"], "found");
  EXPECT_EQ(home_told("E:\\First"), std::vector<std::string>{"d.txt"});
}

}  // namespace
}  // namespace hv
