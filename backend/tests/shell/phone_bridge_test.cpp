// A phone copy driven through the bridge as the page drives it, without a browser.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "phones/phone_discovery.h"
#include "shell/bridge_session.h"
#include "testing/temp_pc.h"

namespace hv {
namespace {

using nlohmann::json;

// The inner double braces make a list of one phone. Its `host` value is a folder below the
// temporary PC's directory, so it must match the path under which the fixture writes the photos.
json phone_pc() {
  return {{"phones",
           {{{"id", "\\\\?\\usb#vid_18d1&pid_4ee7#0a1b2c3d#{6ac27878-a6fa-4155-ba85-f98f491d4f33}"},
             {"host", "phones/pixel"},
             {"friendly_name", "Pixel 8"},
             {"manufacturer", "Google"},
             {"description", "Pixel 8"},
             {"serial", "0A1B2C3D"}}}}};
}

class PhoneBridgeTest : public ::testing::Test {
 protected:
  // `pc_` is declared before `session_`, so the described machine stands before the session is
  // built and outlives it.
  PhoneBridgeTest() : pc_(phone_pc()) {
    for (const char* name : {"IMG_20240501_1.jpg", "IMG_20240502_2.jpg"}) {
      std::filesystem::path p =
          pc_.dir() + "/phones/pixel/Internal shared storage/DCIM/Camera/" + name;
      std::filesystem::create_directories(p.parent_path());
      // Each file holds its own name, so the test can tell a swapped copy from a right one.
      std::ofstream(p, std::ios::binary) << "photo " << name;
    }
  }

  json invoke(const std::string& command, const json& args) {
    return session_.invoke(command, args);
  }

  testing::TempPc pc_;
  testing::BridgeSession session_;
};

TEST_F(PhoneBridgeTest, SetPhoneThenBackUpThePhone) {
  json place =
      invoke("set_destination",
             {{"root", "E:\\"}, {"kind", "removable"}, {"label", "Backup"}, {"folder", "B"}});
  ASSERT_FALSE(place.contains("error")) << place;
  std::vector<PluggedPhone> plugged = list_plugged_phones();
  ASSERT_EQ(plugged.size(), 1u);
  // The key comes from discovery, so both commands name the phone just as the program itself lists
  // it.
  const std::string key = plugged[0].key;
  EXPECT_EQ(invoke("set_phone", {{"key", key}, {"on", true}}), nullptr);
  EXPECT_EQ(invoke("start_phone_backup", {{"key", key}}), nullptr);

  // `start_phone_backup` answers null without a result; the outcome is read from the ended job.
  const json job = session_.ended_job();
  ASSERT_FALSE(job["running"].get<bool>());
  EXPECT_EQ(job["kind"], "phone");
  ASSERT_TRUE(job["error"].is_null()) << job["error"];
  EXPECT_EQ(job["result"]["phone"]["files"], 2);
  std::string folder = job["result"]["folder"];
  // Only the start of the path is fixed here: drive `E:`, the chosen folder `B`, then `Phones`.
  // The copies are then looked up below whatever folder the job reports.
  EXPECT_TRUE(folder.starts_with("E:\\B\\Phones\\")) << folder;
  EXPECT_EQ(pc_.read(folder + "\\Internal shared storage\\DCIM\\Camera\\IMG_20240501_1.jpg"),
            "photo IMG_20240501_1.jpg");
  EXPECT_EQ(pc_.read(folder + "\\Internal shared storage\\DCIM\\Camera\\IMG_20240502_2.jpg"),
            "photo IMG_20240502_2.jpg");
  json history = invoke("history", json::object());
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["kind"], "phone");
  EXPECT_TRUE(history[0]["ok"].get<bool>());
}

}  // namespace
}  // namespace hv
