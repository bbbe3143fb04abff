/*
 * Checks how drives are listed and how the room on a path is read, on a pretend PC described in
 * JSON. Most tests set up a TempPc first and then call list_drives, system_drive or disk_space,
 * which take no machine and so work on the one in place. One test puts in a machine of its own
 * instead, to see the exact path that is handed down.
 */
#include "places/drives.h"

#include <gtest/gtest.h>

#include "places/page_wait.h"
#include "platform/mapped/mapped_machine.h"
#include "testing/files_only_machine.h"
#include "testing/temp_pc.h"
#include "util/strict_json.h"

namespace hv {
namespace {

using nlohmann::json;
using testing::TempPc;

// The drives are given out of letter order on purpose. Four of the seven come back: D: (cdrom), R:
// (ramdisk) and G: (not present) are left out.
TEST(Drives, ListsUsableDrivesInLetterOrderWithDefaultLabels) {
  TempPc pc(json::parse(R"({"drives": [
      {"letter": "Z", "host": "Z", "kind": "network", "label": "", "total": 9000, "free": 100},
      {"letter": "F", "host": "F", "kind": "removable", "label": ""},
      {"letter": "C", "host": "C", "kind": "fixed", "label": ""},
      {"letter": "D", "host": "D", "kind": "cdrom", "label": "Film"},
      {"letter": "R", "host": "R", "kind": "ramdisk", "label": "Fast"},
      {"letter": "G", "host": "G", "kind": "removable", "label": "Card", "present": false},
      {"letter": "E", "host": "E", "kind": "fixed", "label": "  "}
  ]})"));
  auto drives = list_drives(page_deadline());
  std::vector<std::tuple<std::string, std::string, std::string, std::string, bool>> seen;
  for (const auto& d : drives)
    seen.emplace_back(d.root, d.letter, d.label, enum_text(d.kind), d.is_system);
  using Row = decltype(seen)::value_type;
  // An empty label gets a default that depends on the kind of drive. E: has a label of two spaces,
  // which is not empty and so stays as it is.
  EXPECT_EQ(seen, (std::vector<Row>{{"C:\\", "C:", "Local Disk", "fixed", true},
                                    {"E:\\", "E:", "  ", "fixed", false},
                                    {"F:\\", "F:", "USB Drive", "removable", false},
                                    {"Z:\\", "Z:", "Network Drive", "network", false}}));
  EXPECT_EQ(drives.back().total, 9000u);
  EXPECT_EQ(drives.back().free, 100u);
  // Compared as text, so the order of the keys and the missing spaces count as well as the values.
  EXPECT_EQ(dump_compact(to_json(drives.back())),
            R"({"root":"Z:\\","letter":"Z:","label":"Network Drive","kind":"network",)"
            R"("total":9000,"free":100,"is_system":false})");
}

TEST(Drives, SystemDriveFollowsTheEnvironmentAsWritten) {
  struct Case {
    json system_drive;  // null: unset
    std::string expected;
    std::vector<bool> flagged;  // C:, E:
  };
  // "e:" is raised to "E:" and flags E:. "C:\\" keeps its backslash, so it equals no drive's
  // letter ("C:") and nothing is flagged.
  for (const auto& c : std::vector<Case>{{nullptr, "C:", {true, false}},
                                         {"e:", "E:", {false, true}},
                                         {"C:\\", "C:\\", {false, false}}}) {
    TempPc pc(json{{"env", {{"SystemDrive", c.system_drive}}}});
    EXPECT_EQ(system_drive(), c.expected) << c.system_drive;
    std::vector<bool> flagged;
    for (const auto& d : list_drives(page_deadline())) flagged.push_back(d.is_system);
    EXPECT_EQ(flagged, c.flagged) << c.system_drive;
  }
}

// A machine that only records the paths whose room is asked for.
class RoomAsked : public testing::FilesOnlyMachine {
 public:
  std::vector<std::string> asked;

  platform::OsResult<platform::DiskSpace> disk_space(std::string_view path) override {
    asked.emplace_back(path);
    // Three different numbers, so that a mix-up of the fields shows in the test.
    return platform::DiskSpace{100, 40, 50};
  }
  uint32_t logical_drives() override { return 0; }

 protected:
  platform::OsResult<platform::Mount> mount_for(std::string_view) override {
    return fail(OsError{win::kPathNotFound});
  }
};

TEST(Drives, DiskSpaceAsksForThePathEndingInABackslash) {
  auto owned = std::make_unique<RoomAsked>();
  // The machine is moved into ScopedMachine below, so this plain pointer is the way to read what
  // it recorded. It is good as long as installed lives.
  RoomAsked* m = owned.get();
  platform::ScopedMachine installed(std::move(owned));
  for (const char* path : {"C:", "\\\\server\\share", "E:\\Backups\\", "D:/x/", ""}) {
    auto room = disk_space(path);
    ASSERT_TRUE(room);
    EXPECT_EQ(room->total, 100u);
    EXPECT_EQ(room->free, 40u);  // free to the caller, not the volume's free bytes
  }
  // Only a backslash counts as the ending: "E:\\Backups\\" is passed on unchanged, while "D:/x/"
  // still gets one after its slash, and an empty path becomes a lone backslash.
  EXPECT_EQ(m->asked, (std::vector<std::string>{"C:\\", "\\\\server\\share\\", "E:\\Backups\\",
                                                "D:/x/\\", "\\"}));
}

// F: is known to the PC but not present, and Q: is not among its drives. Both give an empty result
// rather than a room of zero.
TEST(Drives, DiskSpaceGivesNothingForAnAbsentVolume) {
  TempPc pc(json::parse(
      R"({"drives": [{"letter": "C", "host": "C"},
                     {"letter": "F", "host": "F", "kind": "removable", "present": false}]})"));
  EXPECT_TRUE(disk_space("C:"));
  EXPECT_FALSE(disk_space("F:\\"));
  EXPECT_FALSE(disk_space("Q:\\"));
}

}  // namespace
}  // namespace hv
