#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/machine.h"
#include "platform/os_code.h"
#include "testing/files_only_machine.h"
#include "testing/temp_pc.h"
#include "util/win_path.h"

namespace hv::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempPc;

// Drives C:, E: and F: on host folders, with faults injected by path and operation. Unlike a
// described machine's, its new files are plain host files, so copies between them can move
// inside the system.
class PlainPc final : public testing::FilesOnlyMachine {
 public:
  explicit PlainPc(std::string dir) : dir_(std::move(dir)) {}
  std::map<std::pair<std::string, std::string>, uint32_t> faults;

  uint32_t logical_drives() override { return (1u << 2) | (1u << 4) | (1u << 5); }

 protected:
  OsResult<Mount> mount_for(std::string_view root) override {
    Mount mount;
    mount.host = dir_ + "/" + std::string(1, root[0]);
    return mount;
  }
  std::optional<uint32_t> fault(std::string_view path, std::string_view op) override {
    auto it = faults.find({std::string(path), std::string(op)});
    if (it == faults.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::string dir_;
};

std::string pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 % 251);
  return data;
}

// Moves the whole file in steps of at most `step` bytes: the bytes moved, or the failure.
OsResult<size_t> copy_all(File& from, File& to, size_t step, bool* to_failed) {
  size_t total = 0;
  for (;;) {
    auto moved = from.copy_to(to, step, to_failed);
    if (!moved) return moved;
    if (*moved == 0) return total;
    if (*moved > step) return fail(OsError{0});
    total += *moved;
  }
}

class FileCopies : public ::testing::Test {
 protected:
  TempPc pc_;
  PlainPc m_{fs::canonical(pc_.dir()).string()};
};

TEST_F(FileCopies, MoveInsideTheSystemInSteps) {
  const std::string data = pattern(3u << 20);
  pc_.write("C:\\big.bin", data);
  auto from = m_.open_read("C:\\big.bin");
  auto to = m_.create_file("E:\\big.bin");
  ASSERT_TRUE(from && to);
  bool to_failed = true;
  auto moved = copy_all(**from, **to, 1u << 20, &to_failed);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, data.size());
  EXPECT_FALSE(to_failed);
  ASSERT_TRUE((*to)->close());
  EXPECT_EQ(pc_.read("E:\\big.bin"), data);
}

TEST_F(FileCopies, AFailureSaysWhichFileFailed) {
  pc_.write("C:\\ok.bin", "ok");
  pc_.write("C:\\unreadable.bin", "x");
  m_.faults[{"C:\\unreadable.bin", "read"}] = win::kIoDevice;
  m_.faults[{"E:\\unwritable.bin", "write"}] = win::kDiskFull;
  struct Case {
    const char *from, *to;
    uint32_t code;
    bool to_failed;
  } cases[] = {
      {"C:\\unreadable.bin", "E:\\a.bin", win::kIoDevice, false},
      {"C:\\ok.bin", "E:\\unwritable.bin", win::kDiskFull, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    auto from = m_.open_read(c.from);
    auto to = m_.create_file(c.to);
    ASSERT_TRUE(from && to);
    bool to_failed = !c.to_failed;
    EXPECT_EQ(code_of((*from)->copy_to(**to, 1024, &to_failed)), c.code);
    EXPECT_EQ(to_failed, c.to_failed);
  }

  // A full disk is the written file's failure: both files on one small volume, F:.
  const std::string small = pc_.dir() + "/F";
  if (auto why = testing::mount_tmpfs(small, 256 * 1024)) GTEST_SKIP() << *why;
  std::ofstream(small + "/big.bin", std::ios::binary) << pattern(160 * 1024);
  auto from = m_.open_read("F:\\big.bin");
  auto to = m_.create_file("F:\\copy.bin");
  ASSERT_TRUE(from && to);
  bool to_failed = false;
  auto moved = copy_all(**from, **to, 64 * 1024, &to_failed);
  from->reset();
  to->reset();
  testing::unmount(small);
  EXPECT_EQ(code_of(moved), win::kDiskFull);
  EXPECT_TRUE(to_failed);
}

TEST_F(FileCopies, ACopyTheSystemCannotMakeMovesNothing) {
  const std::string data = pattern(4096);
  pc_.write("C:\\a.bin", data);
  pc_.write("E:\\read-only-handle.bin", "kept");
  // A file opened for reading refuses the bytes.
  auto reading = m_.open_read("E:\\read-only-handle.bin");
  ASSERT_TRUE(reading);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto from = m_.open_read("C:\\a.bin");
    ASSERT_TRUE(from);
    bool to_failed = true;
    EXPECT_EQ(code_of((*from)->copy_to(**reading, data.size(), &to_failed)), win::kNotSupported);
    EXPECT_FALSE(to_failed);
    std::string got(data.size(), '\0');
    EXPECT_EQ(*(*from)->read(got.data(), got.size()), data.size());
    EXPECT_EQ(got, data);
  }
  EXPECT_EQ(pc_.read("E:\\read-only-handle.bin"), "kept");
}

// The described machine paces the writes of the files it makes: bytes moved inside the system
// would pass unpaced, so they are refused while a rate is set and taken while none is.
TEST(PacedCopies, MovedInsideTheSystemOnlyWithoutARate) {
  const std::string data = pattern(4096);
  for (uint64_t rate : {uint64_t{0}, uint64_t{1'000'000}}) {
    SCOPED_TRACE(rate);
    testing::TempPc pc(nlohmann::json{{"copy_bytes_per_second", rate}});
    pc.write("C:\\a.bin", data);
    auto from = machine().open_read("C:\\a.bin");
    auto to = machine().create_file("E:\\paced.bin");
    ASSERT_TRUE(from && to);
    bool to_failed = true;
    auto moved = (*from)->copy_to(**to, data.size(), &to_failed);
    ASSERT_TRUE((*to)->close());
    if (rate == 0) {
      EXPECT_EQ(moved.value_or(0), data.size());
      EXPECT_EQ(pc.read("E:\\paced.bin"), data);
    } else {
      EXPECT_EQ(code_of(moved), win::kNotSupported);
      EXPECT_EQ(pc.read("E:\\paced.bin"), "");
    }
  }
}

}  // namespace
}  // namespace hv::platform
