// The program on this Linux PC itself, driven through its bridge as the page drives it: a home
// folder whose Music is a link to another disk, a link inside Documents, an empty folder and a
// file from 1975, backed up twice onto an exFAT stick mounted through FUSE.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "platform/host/host_machine.h"
#include "shell/bridge_session.h"
#include "testing/env_guard.h"
#include "testing/mounted_volume.h"
#include "testing/own_host.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr time_t k1975 = 170'000'000;  // May 1975

void write_host(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(HostBridge, LinksAnEmptyFolderAndA1975FileOnAnExfatStick) {
  if (auto why = testing::cannot_mount(testing::fuse_volume_tools())) GTEST_SKIP() << *why;
  testing::TempFolder folder("host-bridge");
  const std::string& dir = folder.path;
  // Large enough for the room a backup keeps free on its drive; sparse, so it costs nothing.
  testing::FuseVolume stick;
  if (auto why = stick.mount(testing::FuseVolume::Kind::kExfat, dir + "/media/stick", 1ull << 30)) {
    GTEST_SKIP() << *why;
  }
  const fs::path home = dir + "/home/ann";
  testing::EnvGuard env;
  env.set_home(home);
  // The program's records, which change at every run, kept apart from the user's files counted
  // below.
  env.set("XDG_CONFIG_HOME", dir + "/config");
  write_host(home / "Documents/report.txt", "the report");
  write_host(home / "Documents/old.txt", "from 1975");
  const struct timespec old_times[2] = {{k1975, 0}, {k1975, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (home / "Documents/old.txt").c_str(), old_times, 0), 0);
  fs::create_directories(home / "Documents/Empty");
  // Music lives on another disk, linked back into the home folder.
  write_host(dir + "/data/Music/song.mp3", "la la");
  fs::create_directory_symlink(dir + "/data/Music", home / "Music");
  fs::create_directory_symlink(dir + "/data", home / "Documents/shortcut");

  platform::HostOptions options = testing::own_host_options(dir);
  options.table_max_age = std::chrono::milliseconds(0);
  auto host = std::make_unique<platform::HostMachine>(options);
  const std::string root = host->windows_path(stick.at());
  ASSERT_EQ(root.size(), 3u) << root;
  // What the user reads names each path as the file manager shows it: its host path.
  const std::string shortcut_note = (home / "Documents/shortcut").string() +
                                    ": this is a link to another place, so it was left out.";
  platform::ScopedMachine installed(std::move(host));

  testing::BridgeSession session;
  json place = session.invoke(
      "set_destination",
      {{"root", root}, {"kind", "removable"}, {"label", "Stick"}, {"folder", "Backup"}});
  ASSERT_EQ(place["status"], "created") << place;
  EXPECT_EQ(place["message"], "Your backups go in " + stick.at() + "/Backup.");
  EXPECT_EQ(place["folder"], root + "Backup") << "commands keep the Windows path";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(session.invoke("start_backup", json::object()), nullptr);
    json job = session.ended_job();
    ASSERT_TRUE(job["error"].is_null()) << job["error"];
    json result = job["result"];
    EXPECT_EQ(result["problems"], json::array({shortcut_note}));
    // The second run finds nothing new: the 1975 time, which exFAT cannot hold, is not taken
    // for a change, nor are times it rounds.
    EXPECT_EQ(result["files_new"], round == 0 ? 3 : 0);
    EXPECT_EQ(result["files_changed"], 0);
    // Plugged in again, the stick shows the times it keeps, not those its driver remembered.
    stick.unmount();
    ASSERT_EQ(stick.mount_again(), std::nullopt);
  }
  const fs::path copies = stick.at() + "/Backup";
  auto read = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(copies / "Music/song.mp3"), "la la");
  EXPECT_EQ(read(copies / "Documents/old.txt"), "from 1975");
  struct stat kept;
  ASSERT_EQ(::stat((copies / "Documents/old.txt").c_str(), &kept), 0);
  EXPECT_GT(kept.st_mtim.tv_sec, k1975) << "the drive held the time it cannot hold";
  EXPECT_TRUE(fs::is_directory(copies / "Documents/Empty"));
  EXPECT_FALSE(fs::exists(copies / "Documents/shortcut"));
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(copies / "Older copies", ec)) << ec.message();
  json overview = session.invoke("overview", json::object());
  for (const json& w : overview["warnings"]) EXPECT_NE(w["kind"], "files_missed") << w;
  const json& paths = overview["pc"]["paths"];
  EXPECT_NE(std::find(paths.begin(), paths.end(), json({{"root", root}, {"shown", stick.at()}})),
            paths.end())
      << paths;

  // Asked again until the answer holds the whole backup, as the page asks: the copies' times
  // the stick could not hold left the index to a build.
  json found;
  auto give_up = std::chrono::steady_clock::now() + testing::BridgeSession::kPatience;
  do {
    found = session.invoke("find_files", {{"query", "report"}});
  } while (found["complete"] == false && std::chrono::steady_clock::now() < give_up);
  ASSERT_EQ(found["total"], 1) << found;
  const json& hit = found["files"][0];
  EXPECT_EQ(hit["folder"], (home / "Documents").string());
  EXPECT_EQ(hit["path"], "Documents\\report.txt");
  EXPECT_EQ(hit["versions"][0]["path"], root + "Backup\\Documents\\report.txt");
}

}  // namespace
}  // namespace hv
