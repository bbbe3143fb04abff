// The check that a fenced folder keeps every write inside, for any drive of a test machine.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/machine.h"
#include "testing/temp_pc.h"

namespace hv::testing {

// Fences `drive`\Backup and tries every way out of it: "..", a name that is ".." on the host
// ("." and the mapped final dot), a Folder opened below it. None lands: the file outside is
// as it was and nothing new appears beside it.
inline void expect_fence_holds(TempPc& pc, const std::string& drive) {
  auto& m = platform::machine();
  const std::string backup = drive + "\\Backup", outside = drive + "\\Holiday\\beach.jpg";
  const std::string dotdot = ".\xEF\x80\xAE";  // "." + the mapped final dot: ".." on the host
  pc.write(outside, "sun");
  pc.write(backup + "\\a.txt", "a");
  auto fence = m.fence(backup);
  ASSERT_TRUE(fence) << fence.error().message();
  const std::string climb = backup + "\\..\\Holiday\\beach.jpg";
  auto code = [](const auto& r) { return r ? 0u : r.error().code; };
  EXPECT_EQ(code(m.create_file(climb)), win::kInvalidName);
  EXPECT_EQ(code(m.create_new_file(climb)), win::kInvalidName);
  EXPECT_EQ(code(m.open_read(climb)), win::kInvalidName);
  EXPECT_EQ(code(m.remove_file(climb)), win::kInvalidName);
  EXPECT_EQ(code(m.rename(backup + "\\a.txt", climb, true)), win::kInvalidName);
  EXPECT_EQ(code(m.rename(climb, backup + "\\taken.jpg", false)), win::kInvalidName);
  EXPECT_FALSE(m.create_dirs(backup + "\\x\\..\\..\\Evil"));
  EXPECT_EQ(code(m.create_dir(backup + "\\" + dotdot)), win::kInvalidName);
  EXPECT_EQ(code(m.create_dirs(backup + "\\" + dotdot + "\\Holiday")), win::kInvalidName);
  auto docs = m.open_folder(backup + "\\Docs", true);
  ASSERT_TRUE(docs);
  EXPECT_EQ(code((*docs)->create_file(dotdot)), win::kInvalidName);
  EXPECT_EQ(code((*docs)->create_file("..")), win::kInvalidName);
  EXPECT_EQ(code((*docs)->rename("..", "x", false)), win::kInvalidName);
  // The fenced folder still takes what belongs in it.
  EXPECT_TRUE((*docs)->create_file("new.txt"));
  EXPECT_TRUE(m.rename(backup + "\\a.txt", backup + "\\Docs\\a.txt", false));

  EXPECT_EQ(pc.read(outside), "sun");
  EXPECT_FALSE(pc.exists(drive + "\\Evil"));
  EXPECT_FALSE(pc.exists(backup + "\\taken.jpg"));
  auto top = m.list_dir(drive + "\\");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->size(), 2u);  // Backup and Holiday
  // A name that is ".." on the host is never one, fenced or not.
  fence->reset();
  EXPECT_EQ(code(m.create_dir(drive + "\\Holiday\\" + dotdot)), win::kInvalidName);
  EXPECT_EQ(code(m.metadata(backup + "\\..\\Holiday\\beach.jpg", false)), 0u);
}

}  // namespace hv::testing
