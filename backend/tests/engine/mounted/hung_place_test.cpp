// The program on this Linux PC with its backup place on exFAT sticks whose FUSE drivers stop
// answering: the page's commands answer without waiting on the place, also while a backup's end
// is being recorded, and the drive list waits for hung sticks side by side.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/host/host_machine.h"
#include "records/settings_file.h"
#include "shell/bridge_session.h"
#include "testing/env_guard.h"
#include "testing/hung_fuse.h"
#include "testing/mounted_volume.h"
#include "testing/own_host.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Generous, as the machine may be busy: without the mends these calls wait for as long as the
// place hangs.
constexpr auto kAtOnce = std::chrono::seconds(5);

// Lets the drivers answer again whatever the test did, before the sticks are unmounted.
struct Resumed {
  std::vector<testing::FuseVolume*> sticks;
  ~Resumed() {
    for (auto* stick : sticks) stick->continue_driver();
  }
};

// Calls made on threads of their own, each waited for a bounded time; a call still going when
// the test ends is waited for then, the session's own patience bounding it.
class Calls {
 public:
  explicit Calls(testing::BridgeSession& session) : session_(session) {}
  // The reply of `command`, or nothing when it has not come within `limit`; how long it took
  // is written to the test's output.
  std::optional<json> within(const std::string& command, const json& args, Clock::duration limit) {
    Clock::time_point asked = Clock::now();
    going_.push_back(std::async(std::launch::async,
                                [this, command, args] { return session_.invoke(command, args); }));
    if (going_.back().wait_for(limit) != std::future_status::ready) return std::nullopt;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    std::cout << command << " answered in " << ms.count() << " ms\n";
    return going_.back().get();
  }

 private:
  testing::BridgeSession& session_;
  std::vector<std::future<json>> going_;
};

// The backup goes to a stick. The stick's driver then stops, and GVfs's folder waits too (as
// it does when the place is a network share GVfs serves): a backup started then stops, and while
// it ends and records that, every command the page calls answers at once.
TEST(HungPlace, ThePageIsAnsweredWhileTheBackupPlaceHangs) {
  if (auto why = testing::cannot_mount(testing::fuse_volume_tools())) GTEST_SKIP() << *why;
  testing::TempFolder folder("hung-place");
  const std::string& dir = folder.path;
  testing::FuseVolume stick;
  if (auto why = stick.mount(testing::FuseVolume::Kind::kExfat, dir + "/media/stick")) {
    GTEST_SKIP() << *why;
  }
  const fs::path home = dir + "/home/ann";
  testing::EnvGuard env;
  env.set_home(home);
  env.set("XDG_CONFIG_HOME", dir + "/config");
  fs::create_directories(home / "Documents");
  for (int i = 0; i < 20; ++i) {
    std::ofstream(home / "Documents" / ("note " + std::to_string(i) + ".txt")) << "note " << i;
  }

  platform::HostOptions options = testing::own_host_options(dir);
  options.volume_limit = std::chrono::seconds(2);
  options.table_max_age = std::chrono::milliseconds(0);  // every call reads the mounts anew
  auto host = std::make_unique<platform::HostMachine>(options);
  const std::string root = host->windows_path(stick.at());
  ASSERT_EQ(root.size(), 3u) << root;
  platform::ScopedMachine installed(std::move(host));

  testing::BridgeSession session;
  json set =
      session.invoke("set_destination",
                     {{"root", root}, {"kind", "removable"}, {"label", "Stick"}, {"folder", ""}});
  ASSERT_EQ(set["ok"], true) << set;
  ASSERT_EQ(session.invoke("start_backup", json::object()), nullptr);
  json first = session.ended_job();
  ASSERT_TRUE(first["error"].is_null()) << first["error"];

  Calls calls(session);
  Resumed resumed{{&stick}};
  testing::HungFuse gvfs;
  ASSERT_TRUE(stick.stop_driver());
  if (auto why = gvfs.mount(dir + "/gvfs", "gvfsd-fuse")) GTEST_SKIP() << *why;
  // On a desktop GVfs's folder is there, and listed, from the program's start: the first listing
  // of a folder that never answers is waited for, within the time limit, before the calls below.
  ASSERT_TRUE(calls.within("user_folders", json::object(), testing::BridgeSession::kPatience));

  ASSERT_EQ(session.invoke("start_backup", json::object()), nullptr);
  std::optional<json> overview;
  for (const auto& [command, args] :
       std::vector<std::pair<std::string, json>>{{"job_status", json::object()},
                                                 {"pause_job", {{"on", true}}},
                                                 {"history", json::object()},
                                                 {"overview", json::object()},
                                                 {"home_files", json::object()},
                                                 {"find_files", {{"query", "note"}}},
                                                 {"browse", {{"path", ""}}},
                                                 {"drives", json::object()},
                                                 {"pause_job", {{"on", false}}}}) {
    std::optional<json> reply = calls.within(command, args, kAtOnce);
    EXPECT_TRUE(reply) << command << " waited on the place";
    if (command == "overview") overview = reply;
  }
  json job = session.ended_job();
  ASSERT_EQ(job["running"], false) << "the backup waited on the place";
  EXPECT_FALSE(job["error"].is_null());
  std::optional<json> history = calls.within("history", json::object(), kAtOnce);
  ASSERT_TRUE(history && history->size() == 2u) << history.value_or(nullptr);
  EXPECT_EQ((*history)[0]["ok"], false);
  // What needs the place is not shown as known.
  ASSERT_TRUE(overview);
  const json& dest = (*overview)["dest"];
  EXPECT_TRUE(dest["present"] == false || dest["used"].is_null()) << dest;

  // Once the place answers again, so does the overview, in full: nothing of the place is left
  // waiting when the machine goes.
  gvfs.release();
  stick.continue_driver();
  json known;
  auto give_up = Clock::now() + testing::BridgeSession::kPatience;
  do {
    known = session.invoke("overview", json::object())["dest"];
  } while ((known["present"] != true || !known["used"].is_number()) && Clock::now() < give_up);
  EXPECT_EQ(known["present"], true) << known;
  EXPECT_GT(known["used"], 0) << known;
}

// Each stick's room is asked on a thread of its own, and the page waits for none of them: the
// list answers at once, with what each stick told last while its look is young, and leaves the
// sticks out once their looks have gone a whole time limit without an answer, all three within
// one limit, not three.
TEST(HungPlace, TheDriveListWaitsForHungSticksSideBySide) {
  if (auto why = testing::cannot_mount(testing::fuse_volume_tools())) GTEST_SKIP() << *why;
  testing::TempFolder folder("hung-sticks");
  const std::string& dir = folder.path;
  std::vector<std::unique_ptr<testing::FuseVolume>> sticks;
  for (const char* name : {"one", "two", "three"}) {
    sticks.push_back(std::make_unique<testing::FuseVolume>());
    if (auto why =
            sticks.back()->mount(testing::FuseVolume::Kind::kExfat, dir + "/media/" + name)) {
      GTEST_SKIP() << *why;
    }
  }
  testing::EnvGuard env;
  env.set_home(dir + "/home/ann");
  env.set("XDG_CONFIG_HOME", dir + "/config");
  fs::create_directories(dir + "/home/ann");
  constexpr auto kLimit = std::chrono::seconds(5);
  platform::HostOptions options = testing::own_host_options(dir);
  options.volume_limit = kLimit;
  platform::ScopedMachine installed(std::make_unique<platform::HostMachine>(options));
  testing::BridgeSession session;
  ASSERT_EQ(session.invoke("drives", json::object()).size(), 4u);  // C: and the sticks

  Calls calls(session);
  Resumed resumed;
  for (auto& stick : sticks) {
    ASSERT_TRUE(stick->stop_driver());
    resumed.sticks.push_back(stick.get());
  }
  Clock::time_point stopped = Clock::now();
  json drives;
  do {
    std::optional<json> reply = calls.within("drives", json::object(), kAtOnce);
    ASSERT_TRUE(reply && reply->is_array()) << "the drive list waited on the sticks";
    drives = *reply;
  } while (drives.size() > 1 && Clock::now() < stopped + testing::BridgeSession::kPatience);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped);
  std::cout << "the three hung sticks were left out after " << took.count() << " ms\n";
  ASSERT_EQ(drives.size(), 1u) << drives;
  EXPECT_EQ(drives[0]["root"], "C:\\");
  // Generous: one limit and as much again for a busy machine; asked one after the other, the
  // three would take three limits.
  EXPECT_LT(took, 2 * kLimit);
}

// The page's commands that look at volumes (the drive list, the overview, the data report and
// the folder search), each asked just after a stick's driver stops, answer at once whether the
// stick holds the backup place or is another one: from what each volume told last, or with what
// does not answer left out. The sticks are mounted in the profile folder, which the folder
// search walks first, as a desktop's /media/<user> is walked under C:.
TEST(HungPlace, ThePageCallsOnVolumesAnswerWhicheverStickHangs) {
  if (auto why = testing::cannot_mount(testing::fuse_volume_tools())) GTEST_SKIP() << *why;
  testing::TempFolder folder("hung-page-calls");
  const std::string& dir = folder.path;
  testing::FuseVolume place, other;
  for (const auto& [stick, name] : {std::pair{&place, "place"}, std::pair{&other, "other"}}) {
    if (auto why = stick->mount(testing::FuseVolume::Kind::kExfat, dir + "/media/" + name)) {
      GTEST_SKIP() << *why;
    }
  }
  testing::EnvGuard env;
  env.set_home(dir);
  env.set("XDG_CONFIG_HOME", dir + "/config");
  // Found by the search one level below the folders that hold the sticks' mount points.
  for (int i = 0; i < 60; ++i) {
    fs::create_directories(dir + "/zed/a/b/match " + std::to_string(i));
  }
  fs::create_directories(dir + "/Documents");
  std::ofstream(dir + "/Documents/note.txt") << "note";

  platform::HostOptions options = testing::own_host_options(dir);
  // Longer than the calls are waited for below: without the page's own wait, each call that
  // meets a hung stick waits this long at least.
  options.volume_limit = std::chrono::seconds(10);
  auto host = std::make_unique<platform::HostMachine>(options);
  const std::string place_root = host->windows_path(place.at());
  const std::string other_root = host->windows_path(other.at());
  const std::string documents = host->windows_path(dir + "/Documents");
  platform::ScopedMachine installed(std::move(host));

  testing::BridgeSession session;
  json set = session.invoke(
      "set_destination",
      {{"root", place_root}, {"kind", "removable"}, {"label", "Stick"}, {"folder", ""}});
  ASSERT_EQ(set["ok"], true) << set;
  // What a backup copies is the folders a user picks, never the profile folder that, here only,
  // holds the sticks.
  ASSERT_TRUE(update_settings([&](Settings& s) -> Result<void> {
    s.mode = "pick";
    s.picked = {documents};
    return {};
  }));

  const std::vector<std::pair<std::string, json>> commands = {
      {"drives", json::object()},
      {"overview", json::object()},
      {"data_report", {{"force", true}}},
      {"find_folders", {{"query", "match"}}}};
  Calls calls(session);
  Resumed resumed{{&place, &other}};
  for (const auto& [stick, root] : {std::pair{&place, place_root}, std::pair{&other, other_root}}) {
    const char* which = stick == &place ? "the backup place" : "another stick";
    for (const auto& [command, args] : commands) {
      // A new entry makes the kernel forget what it knew of the stick's root, so looks at it
      // reach the driver.
      std::ofstream(stick->at() + "/" + command + ".txt") << command;
      ASSERT_TRUE(stick->stop_driver());
      std::cout << "with " << which << " hung: ";
      EXPECT_TRUE(calls.within(command, args, kAtOnce)) << command << " waited on " << which;
      ASSERT_TRUE(stick->continue_driver());
      // The next call meets a stick that has just stopped, not one whose looks are stuck.
      auto give_up = Clock::now() + testing::BridgeSession::kPatience;
      while (!platform::files().metadata(root, false) && Clock::now() < give_up) {
        std::this_thread::yield();
      }
    }
  }
}

}  // namespace
}  // namespace hv
