// Paths and names from outside that would lead a backup or a restore out of its folder,
// sent as the page sends them. Every file of the backup drive is read before and after.
#include <gtest/gtest.h>

#include <string>

#include "records/settings_file.h"
#include "shell/bridge_session.h"
#include "testing/drive_snapshot.h"
#include "testing/temp_pc.h"

namespace hv {
namespace {

using nlohmann::json;

constexpr char kDotDot[] = ".\xEF\x80\xAE";  // "." and the mapped final dot: ".." on the host

class ClimbingPathsTest : public ::testing::Test {
 protected:
  ClimbingPathsTest() {
    pc_.write("C:\\Users\\Ann\\Documents\\a.txt", "from the PC");
    pc_.write("C:\\Users\\Ann\\Music\\song.mp3", "la");
    pc_.write("E:\\Holiday 2019\\beach.jpg", "the user's own photo");
    pc_.write("E:\\Documents\\a.txt", "the user's own file");
    json place = session_.invoke(
        "set_destination",
        {{"root", "E:\\"}, {"kind", "removable"}, {"label", "Backup"}, {"folder", "Backup"}});
    EXPECT_EQ(place["status"], "created") << place;
  }

  // Everything on E: but the backup folder.
  testing::DriveSnapshot outside_backup() {
    return testing::snapshot_of(pc_.host("E:\\"), "Backup");
  }

  testing::TempPc pc_;
  testing::BridgeSession session_;
};

TEST_F(ClimbingPathsTest, PathsThatClimbAreRefusedWithAClearText) {
  const std::string refused =
      "That path has an empty, \".\" or \"..\" part, so it could lead "
      "outside the folder it names. Pick the folder itself: ";
  const std::string profile_up = "C:\\Users\\Ann\\Documents\\..";
  const std::string mapped_up = std::string("C:\\Users\\Ann\\") + kDotDot;
  for (const std::string& path : {profile_up, mapped_up, std::string("C:\\Users\\\\Ann")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(session_.invoke("report_add_folder", {{"path", path}}),
              json({{"error", refused + path}}));
    Settings sent = load_settings();
    sent.extra = {path};
    EXPECT_EQ(session_.invoke("save_settings", {{"settings", to_json(sent)}}),
              json({{"error", refused + path}}));
    EXPECT_EQ(
        session_.invoke("start_restore",
                        {{"path", "E:\\Backup\\Documents"}, {"name", "Documents"}, {"into", path}}),
        json({{"error", refused + path}}));
  }
  EXPECT_TRUE(load_settings().extra.empty());
  EXPECT_EQ(session_.invoke("browse", {{"path", std::string("E:\\Backup\\") + kDotDot}}),
            json({{"error", "That is not in the backup."}}));
  // An item that climbs out of the backup is not in it; nothing is restored.
  for (const std::string& item :
       {std::string("E:\\Backup\\Documents\\..\\.."), std::string("E:\\Backup\\") + kDotDot}) {
    SCOPED_TRACE(item);
    ASSERT_EQ(session_.invoke("start_restore", {{"path", item}, {"name", "Documents"}}), nullptr);
    json job = session_.ended_job();
    EXPECT_EQ(job["error"], "That is not in the backup.");
    EXPECT_TRUE(job["result"].is_null());
    EXPECT_EQ(session_.invoke("clear_job", json::object()), nullptr);
  }
  json place = session_.invoke(
      "set_destination",
      {{"root", "E:\\"}, {"kind", "removable"}, {"label", "Backup"}, {"folder", kDotDot}});
  EXPECT_EQ(place["status"], "error");
  EXPECT_EQ(load_settings().dest->folder, "Backup");
}

TEST_F(ClimbingPathsTest, AStoredFolderThatClimbsNeverLeadsTheBackupOut) {
  // As an older version or a hand edit left it.
  Settings stored = load_settings();
  stored.mode = "pick";
  stored.picked = {"Music"};
  stored.extra = {"C:\\Users\\Ann\\Documents\\..", std::string("C:\\Users\\Ann\\") + kDotDot};
  pc_.write(settings_path(), to_json(stored).dump());
  testing::DriveSnapshot before = outside_backup();

  ASSERT_EQ(session_.invoke("start_backup", json::object()), nullptr);
  json job = session_.ended_job();
  ASSERT_FALSE(job["running"].get<bool>());
  ASSERT_TRUE(job["error"].is_null()) << job["error"];
  EXPECT_EQ(outside_backup(), before);
  EXPECT_EQ(pc_.read("E:\\Backup\\Music\\song.mp3"), "la");
  EXPECT_FALSE(pc_.exists("E:\\Backup\\Documents"));
  EXPECT_TRUE(load_settings().extra.empty());
}

}  // namespace
}  // namespace hv
