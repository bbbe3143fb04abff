#include "places/offered_drives.h"

#include <gtest/gtest.h>

#include "places/page_wait.h"
#include "places/place_checks.h"
#include "records/settings_file.h"
#include "testing/temp_pc.h"

namespace hv {
namespace {

using nlohmann::json;
using testing::TempPc;

// The drives offered under a label, each as its root and its mark.
std::vector<std::pair<std::string, std::string>> offered_as(const std::string& label) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const OfferedDrive& d : offered_drives(page_deadline())) {
    if (d.drive.label == label) rows.emplace_back(d.drive.root, d.other);
  }
  return rows;
}

// The backup stick swapped for another under its name, at a letter of its own (as a stick
// mounted on the backup stick's folder gets) or at the backup stick's letter: the list offers
// it once, marked with what the place says of it. With the backup stick back, neither is.
TEST(OfferedDrives, AStickUnderTheBackupSticksNameIsMarkedAsAnother) {
  TempPc pc(json::parse(R"({"drives": [
      {"letter": "C", "host": "C", "kind": "fixed", "label": "Windows"},
      {"letter": "E", "host": "E", "kind": "removable", "label": "NU7_EXT4", "id": "uuid:stick-1"},
      {"letter": "F", "host": "F", "kind": "removable", "label": "NU7_EXT4", "id": "uuid:stick-2",
       "present": false},
      {"letter": "G", "host": "G", "kind": "removable", "label": "Photos", "id": "uuid:card"}]})"));
  const Dest stick{"E:\\", PlaceKind::kRemovable, "NU7_EXT4 (E:)", "", "uuid:stick-1"};
  ASSERT_TRUE(update_settings([&](Settings& s) -> Result<void> {
    s.dest = stick;
    return {};
  }));
  const std::string other =
      "Another drive named NU7_EXT4 is plugged in, not the one that holds the backup.";
  using Rows = std::vector<std::pair<std::string, std::string>>;

  pc.machine().set_present('E', false);
  pc.machine().set_present('F', true);
  EXPECT_EQ(offered_as("NU7_EXT4"), (Rows{{"F:\\", other}}));
  EXPECT_EQ(offered_as("Photos"), (Rows{{"G:\\", ""}}));
  EXPECT_EQ(dest_missing_message(stick), other);

  pc.machine().set_present('F', false);
  pc.machine().replace_volume('E', pc.dir() + "/stranger", "uuid:stick-2");
  EXPECT_EQ(offered_as("NU7_EXT4"), (Rows{{"E:\\", other}}));
  EXPECT_EQ(dest_missing_message(stick), other);

  pc.machine().replace_volume('E', pc.dir() + "/E", "uuid:stick-1");
  pc.machine().set_present('F', true);
  EXPECT_EQ(offered_as("NU7_EXT4"), (Rows{{"E:\\", ""}, {"F:\\", ""}}));
}

}  // namespace
}  // namespace hv
