/*
 * Describes PCs in JSON and checks that the machine answers about them in Windows terms: drive
 * bits, free space, environment, registry, shares, programs and ejecting. A TempPc has to exist
 * before machine() is asked, because its description is what that function answers from; the
 * test's own view, such as stored credentials or dialog calls, comes through pc.machine(). One
 * test questions a HostMachine directly instead, where Unix paths are mapped onto drive C.
 */
#include <gtest/gtest.h>

#include "platform/host/host_machine.h"
#include "platform/machine.h"
#include "testing/own_host.h"
#include "testing/temp_pc.h"
#include "util/windows_names.h"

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
  // One bit per letter counted from A, so C is bit 2 and Z bit 25. F keeps its bit (5) although no
  // medium is in it.
  EXPECT_EQ(m.logical_drives(), (1u << 2) | (1u << 4) | (1u << 5) | (1u << 25));
  EXPECT_EQ(m.drive_type("E:\\"), DriveType::kRemovable);
  EXPECT_EQ(m.drive_type("Z:\\"), DriveType::kRemote);
  EXPECT_EQ(m.drive_type("Q:\\"), DriveType::kNoRootDir);
  EXPECT_EQ(*m.volume_label("E:\\"), "Stick");

  auto e = m.disk_space("E:\\");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->total, 64000000000u);
  // The description gives no free space for E, so just the bound is checked; Z states 400 and must
  // return exactly that.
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
  // The last part of each path is the value's name: Personal is read below as a value of User
  // Shell Folders.
  TempPc pc(nlohmann::json::parse(R"({"registry": {
      "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders\\Personal":
        {"type": "expand_sz", "value": "%USERPROFILE%\\Docs"},
      "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\CurrentBuildNumber": "22631"}})"));
  auto& m = machine();
  EXPECT_EQ(m.env("systemdrive"), "C:");
  EXPECT_EQ(m.env("PUBLIC"), std::nullopt);
  // The known folder does not follow the Personal value above, which says Docs.
  EXPECT_EQ(m.known_folder(KnownFolder::kDocuments), "C:\\Users\\Ann\\Documents");
  auto docs = m.read_registry(
      "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
      "Personal");
  ASSERT_TRUE(docs);
  // The percent form comes back unexpanded with its kind, so expanding it is left to the caller.
  EXPECT_EQ(docs->kind, RegValue::Kind::kExpandString);
  EXPECT_EQ(docs->text, "%USERPROFILE%\\Docs");
  // Key and value names match in any case.
  EXPECT_EQ(
      m.read_registry("hklm\\software\\microsoft\\windows nt\\currentversion", "currentbuildnumber")
          ->text,
      "22631");
  EXPECT_FALSE(m.read_registry("HKCU\\Software", "Nothing"));
}

TEST(Volumes, HostMachineMapsTheRootAsDriveC) {
  testing::TempPc pc;
  HostMachine host(testing::own_host_options(pc.dir()));
  EXPECT_TRUE(host.logical_drives() & (1u << 2));
  EXPECT_EQ(host.drive_type("C:\\"), DriveType::kFixed);
  EXPECT_EQ(host.windows_path("/home/ann/Documents"), "C:\\home\\ann\\Documents");
  // Each host name as the drive lists it: a folder picked or named by the desktop is found
  // again by that path.
  EXPECT_EQ(host.windows_path("/home/ann/Tax: 2023/a\\b\xE9/"),
            "C:\\home\\ann\\" + windows_name("Tax: 2023") + "\\" + windows_name("a\\b\xE9"));
  EXPECT_EQ(host.env("SystemDrive"), "C:");
  EXPECT_EQ(*host.host_path("C:\\etc\\hostname"), "/etc/hostname");
  EXPECT_TRUE(host.disk_space("C:\\"));
  EXPECT_FALSE(host.read_registry("HKCU\\Software", "x"));
}

}  // namespace
}  // namespace hv::platform

namespace hv::platform {
namespace {

TEST(Shares, ConnectingFollowsTheShareLogins) {
  testing::TempPc pc(nlohmann::json::parse(R"({"shares": [
      {"root": "\\\\nas\\Backups", "host": "nas", "logins": [{"user": "ann", "password": "pw"}]},
      {"root": "\\\\nas\\Open", "host": "open"},
      {"root": "\\\\off\\Share", "host": "off", "present": false}]})"));
  auto& pc_machine = pc.machine();
  auto& m = machine();
  // Closed until this session connects with a login the share takes.
  EXPECT_EQ(m.metadata("\\\\nas\\Backups", false).error().code, win::kAccessDenied);
  EXPECT_EQ(m.add_connection("\\\\nas\\Backups", std::nullopt, std::nullopt), win::kAccessDenied);
  EXPECT_EQ(m.add_connection("\\\\nas\\Backups", "ann", "wrong"), win::kLogonFailure);
  // Server, share and user match in any case. This login opens the share for the session, so the
  // metadata refused above now reads.
  EXPECT_EQ(m.add_connection("\\\\NAS\\backups", "Ann", "pw"), 0u);
  EXPECT_TRUE(m.metadata("\\\\nas\\Backups", false));
  // Bob is no login of this share, yet the answer is the conflict and not a logon failure: the
  // session already holds a connection as Ann.
  EXPECT_EQ(m.add_connection("\\\\nas\\Backups", "bob", "x"), win::kSessionCredentialConflict);
  EXPECT_EQ(m.add_connection("\\\\nas\\Open", std::nullopt, std::nullopt), 0u);
  // A known server with an unknown share gives a bad name; an unreachable or unknown server gives
  // a bad path.
  EXPECT_EQ(m.add_connection("\\\\nas\\Nothing", std::nullopt, std::nullopt), win::kBadNetName);
  EXPECT_EQ(m.add_connection("\\\\off\\Share", std::nullopt, std::nullopt), win::kBadNetPath);
  EXPECT_EQ(m.add_connection("\\\\nowhere\\x", std::nullopt, std::nullopt), win::kBadNetPath);
  m.store_credential("nas", "ann", "pw");
  ASSERT_EQ(pc_machine.credentials().size(), 1u);
  EXPECT_EQ(pc_machine.credentials()[0].user, "ann");
}

TEST(Shares, ProgramsDialogAndEjectComeFromTheDescription) {
  testing::TempPc pc(nlohmann::json::parse(
      R"({"programs": ["OneDrive.exe", "explorer.exe"], "folder_dialog": "D:\\Projects"})"));
  auto& m = machine();
  EXPECT_EQ(m.running_programs()->size(), 2u);
  EXPECT_EQ(m.pick_folder("Pick", "C:\\Users"), "D:\\Projects");
  ASSERT_EQ(pc.machine().dialog_calls().size(), 1u);
  EXPECT_EQ(pc.machine().dialog_calls()[0].title, "Pick");
  // No drives are described here, so E comes from the default PC. Its answer before the eject
  // shows that the later refusal is due to the eject.
  EXPECT_TRUE(m.disk_space("E:\\"));
  EXPECT_TRUE(m.eject('E'));
  EXPECT_FALSE(m.disk_space("E:\\"));
  EXPECT_EQ(m.metadata("E:\\x", false).error().code, win::kNotReady);
}

TEST(Machine, AppleServiceAddressFromTheDescription) {
  {
    testing::TempPc pc(nlohmann::json::parse(R"({"apple_service": "127.0.0.1:40123"})"));
    EXPECT_EQ(machine().apple_service_address(), "127.0.0.1:40123");
  }
  testing::TempPc pc(nlohmann::json::parse(R"({})"));
  EXPECT_EQ(machine().apple_service_address(), "127.0.0.1:27015");
}

}  // namespace
}  // namespace hv::platform
