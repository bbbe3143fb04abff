#include <gtest/gtest.h>

#include "platform/host_machine.h"
#include "platform/machine.h"
#include "testing/temp_pc.h"

namespace hv::platform {
namespace {

using testing::TempPc;

TEST(Volumes, DescribedDrivesAnswerAsWindowsWould) {
  TempPc pc(nlohmann::json::parse(R"({"drives": [
      {"letter": "C", "host": "C", "kind": "fixed", "label": "Windows"},
      {"letter": "F", "host": "F", "kind": "removable", "label": "", "present": false},
      {"letter": "E", "host": "E", "kind": "removable", "label": "Stick", "total": 64000000000},
      {"letter": "Z", "host": "Z", "kind": "network", "label": "Share", "total": 1000, "free": 400}
  ]})"));
  auto& m = machine();
  EXPECT_EQ(m.logical_drives(), (1u << 2) | (1u << 4) | (1u << 5) | (1u << 25));
  EXPECT_EQ(m.drive_type("E:\\"), DriveType::kRemovable);
  EXPECT_EQ(m.drive_type("Z:\\"), DriveType::kRemote);
  EXPECT_EQ(m.drive_type("Q:\\"), DriveType::kNoRootDir);
  EXPECT_EQ(*m.volume_label("E:\\"), "Stick");

  auto e = m.disk_space("E:\\");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->total, 64000000000u);
  EXPECT_LE(e->free_to_caller, e->total);
  auto z = m.disk_space("Z:\\");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->total, 1000u);
  EXPECT_EQ(z->free_to_caller, 400u);
  // A drive without its medium and a folder that does not exist have no room to tell.
  EXPECT_FALSE(m.disk_space("F:\\"));
  EXPECT_FALSE(m.disk_space("E:\\no such folder"));
  EXPECT_FALSE(m.disk_space("Q:\\"));
}

TEST(Volumes, EnvironmentKnownFoldersAndRegistry) {
  TempPc pc(nlohmann::json::parse(R"({"registry": {
      "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders\\Personal":
        {"type": "expand_sz", "value": "%USERPROFILE%\\Docs"},
      "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\CurrentBuildNumber": "22631"}})"));
  auto& m = machine();
  EXPECT_EQ(m.env("systemdrive"), "C:");
  EXPECT_EQ(m.env("PUBLIC"), std::nullopt);
  EXPECT_EQ(m.known_folder(KnownFolder::kDocuments), "C:\\Users\\Ann\\Documents");
  auto docs = m.read_registry(
      "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
      "Personal");
  ASSERT_TRUE(docs);
  EXPECT_EQ(docs->kind, RegValue::Kind::kExpandString);
  EXPECT_EQ(docs->text, "%USERPROFILE%\\Docs");
  EXPECT_EQ(m.read_registry("hklm\\software\\microsoft\\windows nt\\currentversion",
                            "currentbuildnumber")
                ->text,
            "22631");
  EXPECT_FALSE(m.read_registry("HKCU\\Software", "Nothing"));
}

TEST(Volumes, HostMountsTakeLettersFromDInMountPointOrder) {
  const char* info =
      "22 1 8:1 / / rw - ext4 /dev/vda1 rw\n"
      "40 22 8:17 / /mnt/zeta rw - ext4 /dev/nonexistent1 rw\n"
      "41 22 0:50 / /media/ann/NAS\\040Photos rw - cifs //nas/photos rw\n"
      "42 22 11:0 / /media/ann/DVD rw - iso9660 /dev/sr0 ro\n"
      "43 22 0:51 / /proc/x rw - proc proc rw\n";
  auto v = volumes_from_mountinfo(info);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].mount_point, "/media/ann/DVD");
  EXPECT_EQ(v[0].letter, 'D');
  EXPECT_EQ(v[0].type, DriveType::kCdrom);
  EXPECT_EQ(v[1].mount_point, "/media/ann/NAS Photos");
  EXPECT_EQ(v[1].letter, 'E');
  EXPECT_EQ(v[1].type, DriveType::kRemote);
  EXPECT_EQ(v[2].letter, 'F');
  EXPECT_EQ(v[2].type, DriveType::kFixed);
}

TEST(Volumes, HostMachineMapsTheRootAsDriveC) {
  HostMachine host;
  EXPECT_TRUE(host.logical_drives() & (1u << 2));
  EXPECT_EQ(host.drive_type("C:\\"), DriveType::kFixed);
  EXPECT_EQ(host.windows_path("/home/ann/Documents"), "C:\\home\\ann\\Documents");
  EXPECT_EQ(host.env("SystemDrive"), "C:");
  EXPECT_EQ(*host.host_path("C:\\etc\\hostname"), "/etc/hostname");
  EXPECT_TRUE(host.disk_space("C:\\"));
  EXPECT_FALSE(host.read_registry("HKCU\\Software", "x"));
}

}  // namespace
}  // namespace hv::platform
