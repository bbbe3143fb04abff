#include "shell/test_commands.h"

#include <gtest/gtest.h>

#include "updates/update_status.h"

namespace hv {
namespace {

// The browser tests show each update state through this command, so it must reach the same
// record the overview reads, and refuse what is not an update status.
TEST(TestCommands, SetUpdateStatusReplacesTheRecordTheOverviewReads) {
  CommandTable table;
  add_test_commands(table);
  Dispatcher dispatcher(std::move(table));

  EXPECT_EQ(dispatcher.dispatch("test_set_update_status",
                                R"({"status":{"state":"waiting","version":"0.3.0",)"
                                R"("message":"","checked_at":1765000000}})"),
            Reply::null());
  EXPECT_EQ(read_update_status(), (UpdateStatus{"waiting", "0.3.0", "", 1765000000}));

  Reply wrong = dispatcher.dispatch("test_set_update_status", R"({"status":{"checked_at":"x"}})");
  EXPECT_FALSE(wrong.ok);
  EXPECT_NE(wrong.text.find("invalid args `status` for command `test_set_update_status`"),
            std::string::npos)
      << wrong.text;
  EXPECT_EQ(read_update_status().state, "waiting");

  update_status().replace(UpdateStatus{});
}

}  // namespace
}  // namespace hv
