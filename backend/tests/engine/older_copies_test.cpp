/*
 * Checks how replaced files are kept in dated set folders under "Older copies". Set names are
 * turned into instants and back in the PC's local zone, sets are listed from folders made in a
 * temporary PC, and files are moved into a set and read back there. The zone is fixed before times
 * are converted, so results do not depend on the machine running the tests.
 */
#include "engine/older_copies.h"

#include <gtest/gtest.h>

#include "testing/temp_pc.h"
#include "testing/zone_guard.h"

namespace hv {
namespace {

std::optional<int64_t> set_time(const char* name) {
  platform::FileInfo e;
  e.name = name;
  auto set = parse_snapshot_name("E:\\B\\Older copies", e);
  if (!set) return std::nullopt;
  return set->time;
}

TEST(OlderCopies, SetNamesReadInLocalTimeWithSummerTime) {
  testing::ZoneGuard tz("Europe/Berlin");
  // 2024-03-05 14:07 CET = 13:07 UTC.
  EXPECT_EQ(set_time("2024-03-05 02.07 PM"), 1709644020);
  EXPECT_EQ(snapshot_name(1709644020), "2024-03-05 02.07 PM");
  EXPECT_EQ(snapshot_name(1709596800), "2024-03-05 01.00 AM");
  // 2024-10-27 02:30 happens twice; the earlier instant (CEST, 00:30 UTC) is taken.
  EXPECT_EQ(set_time("2024-10-27 02.30 AM"), 1729989000);
  // 2024-03-31 02:30 never happens.
  EXPECT_EQ(set_time("2024-03-31 02.30 AM"), std::nullopt);
  // Each name breaks the form in one way, such as hour 14 with PM, 30 February, a one-digit month
  // or hour 00 on a 12-hour clock.
  for (const char* not_a_set :
       {"2024-03-05 14.07 PM", "2024-03-05 02.07 PM x", "Notes.txt", "2024-02-30 01.00 AM",
        "2024-3-05 02.07 PM", "2024-03-05 02.07 pm", "2024-03-05 00.07 AM"}) {
    EXPECT_EQ(set_time(not_a_set), std::nullopt) << not_a_set;
  }
}

TEST(OlderCopies, ListsSetsOldestFirst) {
  testing::ZoneGuard tz("UTC");
  testing::TempPc pc;
  // Made out of order, so the order of creation cannot pass for sorting.
  for (const char* set : {"2024-01-03 09.00 AM", "2024-01-01 09.00 AM", "2024-01-02 09.00 AM"}) {
    pc.mkdir(std::string("E:\\B\\Older copies\\") + set);
  }
  pc.write("E:\\B\\Older copies\\Notes.txt", "n");
  auto sets = list_older_copies("E:\\B");
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[0].path, "E:\\B\\Older copies\\2024-01-01 09.00 AM");
  EXPECT_EQ(sets[2].path, "E:\\B\\Older copies\\2024-01-03 09.00 AM");
  EXPECT_TRUE(list_older_copies("E:\\Nothing").empty());
}

TEST(OlderCopies, MovesNumberNamesAlreadyTaken) {
  testing::TempPc pc;
  const std::string set = "E:\\B\\Older copies\\S\\";
  // The number goes before the last extension only, and a leading dot does not start one, so
  // ".profile" gets its number at the end.
  struct Case {
    const char* rel;
    const char* second;  // where the second copy of the same name lands
  } cases[] = {
      {"Docs\\report.docx", "Docs\\report (2).docx"},
      {"archive.tar.gz", "archive.tar (2).gz"},
      {".profile", ".profile (2)"},
      {"README", "README (2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    pc.write(std::string("E:\\B\\") + c.rel, "one");
    ASSERT_TRUE(move_to_older_copies("E:\\B", c.rel, "S"));
    pc.write(std::string("E:\\B\\") + c.rel, "two");
    ASSERT_TRUE(move_to_older_copies("E:\\B", c.rel, "S"));
    EXPECT_EQ(pc.read(set + c.rel), "one");
    EXPECT_EQ(pc.read(set + c.second), "two");
    EXPECT_FALSE(pc.exists(std::string("E:\\B\\") + c.rel));
  }
  // Relies on the loop having left two copies in the set: the plain name and "(2)" are taken, so
  // this one becomes "(3)".
  pc.write("E:\\B\\Docs\\report.docx", "three");
  ASSERT_TRUE(move_to_older_copies("E:\\B", "Docs\\report.docx", "S"));
  EXPECT_EQ(pc.read(set + "Docs\\report (3).docx"), "three");

  auto missing = move_to_older_copies("E:\\B", "Gone\\x.txt", "S");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, win::kPathNotFound);  // its folder is gone too
  // The set's subfolder is made even though the move fails.
  EXPECT_TRUE(pc.exists(set + "Gone"));
}

}  // namespace
}  // namespace hv
