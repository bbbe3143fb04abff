// The program on this Linux PC beside an exFAT stick whose FUSE driver has stopped answering:
// a backup to a folder of the PC's own disk, and every command the page calls meanwhile, must
// never wait on that stick.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "caches/caches.h"
#include "platform/files.h"
#include "platform/host/host_machine.h"
#include "shell/bridge_session.h"
#include "testing/env_guard.h"
#include "testing/mounted_volume.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Generous: without the mend these calls wait for as long as the stick hangs.
constexpr auto kAtOnce = std::chrono::seconds(5);
constexpr int kFiles = 300;

// Lets the stick's driver answer again whatever the test did, before the stick is unmounted.
struct Resumed {
  testing::FuseVolume& stick;
  ~Resumed() { stick.continue_driver(); }
};

// Calls made on threads of their own, each waited for a bounded time. A call still going when
// the test ends is waited for then; the session's own patience bounds it.
class Calls {
 public:
  explicit Calls(testing::BridgeSession& session) : session_(session) {}
  // The reply of `command`, or nothing when it has not come within `limit`.
  std::optional<json> within(const std::string& command, const json& args, Clock::duration limit) {
    going_.push_back(std::async(std::launch::async,
                                [this, command, args] { return session_.invoke(command, args); }));
    if (going_.back().wait_for(limit) != std::future_status::ready) return std::nullopt;
    return going_.back().get();
  }

 private:
  testing::BridgeSession& session_;
  std::vector<std::future<json>> going_;
};

TEST(HungVolume, NothingWaitsOnAStickWhoseDriverStoppedAnswering) {
  if (auto why = testing::cannot_mount(testing::fuse_volume_tools())) GTEST_SKIP() << *why;
  testing::TempFolder folder("hung-volume");
  const std::string& dir = folder.path;
  testing::FuseVolume stick;
  if (auto why = stick.mount(testing::FuseVolume::Kind::kExfat, dir + "/media/stick")) {
    GTEST_SKIP() << *why;
  }
  const fs::path home = dir + "/home/ann";
  testing::EnvGuard env;
  env.set_home(home);
  // The program's records, which change at every run, kept apart from the user's files counted
  // below.
  env.set("XDG_CONFIG_HOME", dir + "/config");
  fs::create_directories(home / "Documents");
  for (int i = 0; i < kFiles; ++i) {
    std::ofstream(home / "Documents" / ("note " + std::to_string(i) + ".txt")) << "note " << i;
  }
  fs::create_directories(dir + "/place");

  platform::HostOptions options;
  options.drive_folders = {dir + "/media"};
  options.letters_file = dir + "/drive-letters.json";
  options.volume_limit = std::chrono::seconds(2);
  auto host = std::make_unique<platform::HostMachine>(options);
  const std::string stick_root = host->windows_path(stick.at());
  ASSERT_EQ(stick_root.size(), 3u) << stick_root;
  const std::string place = host->windows_path(dir + "/place");
  platform::ScopedMachine installed(std::move(host));

  testing::BridgeSession session;
  json set = session.invoke(
      "set_destination", {{"root", place}, {"kind", "folder"}, {"label", "Place"}, {"folder", ""}});
  ASSERT_EQ(set["ok"], true) << set;
  json drives = session.invoke("drives", json::object());
  ASSERT_NE(drives.dump().find(stick_root.substr(0, 2)), std::string::npos) << drives;

  // Calls still going at the end wait for the driver to go on, which comes first.
  Calls calls(session);
  std::future<platform::OsResult<platform::FileInfo>> looked;
  Resumed resumed{stick};
  // A new entry makes the kernel forget what it knew of the root, so the look below reaches
  // the driver.
  std::ofstream(stick.at() + "/new.txt") << "new";
  ASSERT_TRUE(stick.stop_driver());
  // A look at the stick itself waits the time limit at most, and holds up no other volume's.
  looked =
      std::async(std::launch::async, [&] { return platform::files().metadata(stick_root, false); });
  ASSERT_EQ(session.invoke("start_backup", json::object()), nullptr);
  for (const auto& [command, args] :
       std::vector<std::pair<std::string, json>>{{"job_status", json::object()},
                                                 {"pause_job", {{"on", false}}},
                                                 {"history", json::object()},
                                                 {"overview", json::object()},
                                                 {"drives", json::object()}}) {
    EXPECT_TRUE(calls.within(command, args, kAtOnce)) << command << " waited on the stick";
  }
  json job = session.ended_job();
  ASSERT_EQ(job["running"], false) << "the backup waited on the stick";
  EXPECT_TRUE(job["error"].is_null()) << job["error"];
  EXPECT_EQ(job["result"]["files_new"], kFiles);

  ASSERT_EQ(looked.wait_for(testing::BridgeSession::kPatience), std::future_status::ready);
  EXPECT_EQ(looked.get().error().code, win::kSemTimeout);

  search_index_slot().wait_while_coming();  // made from the run's changes after its job
  json found = calls.within("find_files", {{"query", "note 7"}}, testing::BridgeSession::kPatience)
                   .value_or(nullptr);
  EXPECT_GE(found["total"], 1) << found;

  // The drive list shows the stick as it last answered while its look is young, and leaves it
  // out once that look has gone the time limit without an answer.
  auto give_up = Clock::now() + testing::BridgeSession::kPatience;
  do {
    drives = calls.within("drives", json::object(), kAtOnce).value_or(nullptr);
    ASSERT_TRUE(drives.is_array()) << "the drive list waited on the stick";
  } while (drives.dump().find(stick_root.substr(0, 2)) != std::string::npos &&
           Clock::now() < give_up);
  for (const json& d : drives) EXPECT_NE(d["root"], stick_root) << "the hung stick was listed";
  EXPECT_FALSE(drives.empty()) << "the PC's own disk is left out";
}

}  // namespace
}  // namespace hv
