/*
 * Tests that opening or writing below a folder cannot end up outside it. The first test drives the
 * resolver directly on real host folders, with both of its implementations. The others go through
 * the machine on a temporary PC, where a fence is set on a folder before anything is written below
 * it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/machine.h"
#include "platform/mapped/beneath.h"
#include "platform/mapped/fd_file.h"
#include "testing/fence_check.h"
#include "testing/mounted_volume.h"
#include "testing/temp_pc.h"

namespace hv::platform {
namespace {

namespace fs = std::filesystem;

// The resolver itself, with no check above it: whatever the caller hands it, a walk from the
// folder ends inside or fails; the kernel's way and the part-by-part walk alike.
TEST(Beneath, NoPathLeavesTheFolderWhateverItsCallerChecked) {
  std::string dir = testing::temp_folder("hv-beneath");
  fs::create_directories(dir + "/in/sub");
  fs::create_directories(dir + "/outside");
  std::ofstream(dir + "/outside/secret.txt") << "s";
  std::ofstream(dir + "/in/sub/a.txt") << "a";
  fs::create_directory_symlink(dir + "/outside", dir + "/in/out");
  // This link points to a file inside the folder, so its refusal shows that links are rejected as
  // such, not just those that lead out.
  fs::create_symlink("sub/a.txt", dir + "/in/inner-link");
  HostFd base(::open((dir + "/in").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(base.get(), 0);

  struct Case {
    const char* rel;
    int flags;
    bool lands;
  } cases[] = {
      {"sub/a.txt", O_RDONLY, true},
      {"sub", O_PATH | O_DIRECTORY, true},
      {"../outside/secret.txt", O_RDONLY, false},
      {"sub/../../outside/secret.txt", O_RDONLY, false},
      {"..", O_PATH | O_DIRECTORY, false},
      {"out/secret.txt", O_RDONLY, false},
      {"out", O_PATH, false},
      {"inner-link", O_RDONLY, false},  // no link at all, even one that stays inside
      {"../outside/made.txt", O_WRONLY | O_CREAT | O_EXCL, false},
      {"out/made.txt", O_WRONLY | O_CREAT | O_EXCL, false},
  };
  // Both functions run the same table and have to agree on every path.
  for (auto open : {&open_beneath, &open_beneath_by_walk}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.rel);
      HostFd fd(open(base.get(), c.rel, c.flags, 0644, Beneath::kNoLinks));
      EXPECT_EQ(fd.get() >= 0, c.lands) << strerror(errno);
    }
  }
  // A create that failed could still have left a file behind, so the folder outside is checked as
  // well.
  EXPECT_FALSE(fs::exists(dir + "/outside/made.txt"));
  fs::remove_all(dir);
}

TEST(Fence, WritesBelowAFencedFolderStayInIt) {
  testing::TempPc pc;
  testing::expect_fence_holds(pc, "E:");
}

TEST(Fence, NoLinkBelowAFencedFolderIsFollowed) {
  testing::TempPc pc;
  pc.write("E:\\Holiday\\beach.jpg", "sun");
  pc.mkdir("E:\\Backup");
  // Made directly on the host. The target is on the same drive but outside the folder fenced next.
  fs::create_directory_symlink(pc.host("E:\\Holiday"), pc.host("E:\\Backup") + "/Linked");
  auto fence = machine().fence("E:\\Backup");
  ASSERT_TRUE(fence);
  auto wrote = machine().create_file("E:\\Backup\\Linked\\beach.jpg");
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().code, win::kAccessDenied);
  EXPECT_FALSE(machine().open_folder("E:\\Backup\\Linked", false));
  // The content is intact, so the refused create did not truncate the file behind the link.
  EXPECT_EQ(pc.read("E:\\Holiday\\beach.jpg"), "sun");
}

}  // namespace
}  // namespace hv::platform
