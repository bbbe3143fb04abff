/*
 * Checks that a read of the shared update status is a copy unaffected by later changes, and that
 * its JSON keys keep a fixed order.
 */
#include "updates/update_status.h"

#include <gtest/gtest.h>

#include "util/strict_json.h"

namespace hv {
namespace {

TEST(UpdateStatus, StartsEmptyAndReadsCopiesInKeyOrder) {
  EXPECT_EQ(read_update_status(), UpdateStatus{});

  update_status().replace({"error", "", "Could not check for updates: offline", 1700000000});
  UpdateStatus copy = read_update_status();
  update_status().with([](UpdateStatus& s) { s.state = "checking"; });

  EXPECT_EQ(copy.state, "error");
  EXPECT_EQ(dump_compact(to_json(copy)),
            R"({"state":"error","version":"","message":"Could not check for updates: offline",)"
            R"("checked_at":1700000000})");
  // Empties the shared status again for whatever runs next.
  update_status().replace({});
}

}  // namespace
}  // namespace hv
