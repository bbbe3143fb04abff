// A program out of open files cannot look at a drive; that never makes the drive a gone one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include "platform/machine.h"
#include "testing/temp_pc.h"
#include "util/win_error.h"

namespace hv {
namespace {

TEST(OpenFiles, RunningOutIsNeverADriveGone) {
  testing::TempPc pc;
  pc.mkdir("E:\\Backup");
  auto& m = platform::machine();
  ASSERT_TRUE(m.volume_reachable("E:\\Backup"));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  bool reachable = m.volume_reachable("E:\\Backup");
  auto listed = m.list_dir("E:\\Backup", false);
  for (int fd : taken) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_TRUE(reachable);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().code, win::kTooManyOpenFiles);
  // Once files are free again, the drive is there as before, and a gone one is gone.
  EXPECT_TRUE(m.volume_reachable("E:\\Backup"));
  pc.machine().set_present('E', false);
  EXPECT_FALSE(m.volume_reachable("E:\\Backup"));
}

}  // namespace
}  // namespace hv
