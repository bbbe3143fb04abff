#include "engine/kept_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "testing/temp_pc.h"

namespace hv {
namespace {

// A copy's new bits come in two steps around the folders' own: first only what it loses, so it
// is never more open than its file in between, then what it gains.
TEST(KeptFiles, BitsLostGoFirstAndBitsGainedComeAfterThem) {
  testing::TempPc pc;
  struct Case {
    const char* name;
    uint32_t copy_bits;
    uint32_t bits;
  } cases[] = {{"made_private.txt", 0644, 0600},
               {"made_shared.txt", 0600, 0644},
               {"group_to_others.txt", 0640, 0604}};
  std::vector<KeptFile> files;
  for (const Case& c : cases) {
    std::string path = std::string("E:\\B\\") + c.name;
    pc.write(path, c.name);
    ASSERT_EQ(::chmod(pc.host(path).c_str(), c.copy_bits), 0);
    files.push_back({path, c.bits, c.copy_bits});
  }
  auto bits_of = [&](const KeptFile& f) {
    struct stat st {};
    EXPECT_EQ(::stat(pc.host(f.path).c_str(), &st), 0) << f.path;
    return st.st_mode & 07777;
  };
  take_away_file_bits(files);
  for (const KeptFile& f : files) EXPECT_EQ(bits_of(f), f.copy_bits & f.bits) << f.path;
  add_file_bits(files);
  for (const KeptFile& f : files) EXPECT_EQ(bits_of(f), f.bits) << f.path;
}

}  // namespace
}  // namespace hv
