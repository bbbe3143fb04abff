/*
 * Tests a machine whose drives, shares, environment and write speed come from a JSON description.
 * The fixture tests work through a file: write() replaces it, machine() loads it once, and that
 * same object is then expected to follow later rewrites by itself. The DescribedSystem tests need
 * no file and hand JSON straight to DescribedMachine::create. Pacing is measured on a ManualClock,
 * while the pause in write() is real time.
 */
#include "platform/described/described_machine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/clock.h"

namespace hv::platform {
namespace {

using nlohmann::json;

// A description file in a temporary folder, rewritten the way a test harness does it: a new
// file renamed over the old one.
class DescriptionFile : public ::testing::Test {
 protected:
  // mkdtemp overwrites the XXXXXX in place, so the template must be a mutable string. Constructors
  // cannot use ASSERT macros, hence the throw.
  DescriptionFile() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hv-desc-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    file_ = dir_ + "/pc.json";
  }
  ~DescriptionFile() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The ofstream is a temporary that dies at the end of its statement, so the text is flushed and
  // the file closed before the rename puts it in view.
  void write(const std::string& text) {
    std::string temp = file_ + ".new";
    std::ofstream(temp, std::ios::binary | std::ios::trunc) << text;
    std::rename(temp.c_str(), file_.c_str());
    // Past the machine's 50 ms look-again interval.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }

  // Needs a write() first, since nothing else creates the file.
  std::unique_ptr<DescribedMachine> machine() {
    auto made = DescribedMachine::from_file(file_);
    if (!made) throw std::runtime_error(made.error());
    return std::move(*made);
  }

  std::string dir_, file_;
};

constexpr char kTwoDrives[] = R"({
  "drives": [{"letter": "C", "host": "C"}, {"letter": "E", "host": "E", "kind": "removable"}],
  "shares": [{"root": "\\\\nas\\Backups", "host": "nas",
              "logins": [{"user": "ann", "password": "pw"}]}],
  "env": {"USERNAME": "Ann"}
})";

TEST_F(DescriptionFile, ChangedFileIsTakenUpAndConnectionsStay) {
  write(kTwoDrives);
  auto m = machine();
  ASSERT_EQ(m->add_connection("\\\\nas\\Backups", "ann", "pw"), 0u);
  ASSERT_TRUE(m->list_dir("\\\\nas\\Backups"));

  // E pulled out, F plugged in, a new user name.
  write(R"({
    "drives": [{"letter": "C", "host": "C"},
               {"letter": "E", "host": "E", "kind": "removable", "present": false},
               {"letter": "F", "host": "F", "kind": "removable", "label": "Stick"}],
    "shares": [{"root": "\\\\nas\\Backups", "host": "nas",
                "logins": [{"user": "ann", "password": "pw"}]}],
    "env": {"USERNAME": "Bob"}
  })");
  // Bit 0 is A, so C, E and F give 4 + 16 + 32 = 52. E keeps its bit although it is not present;
  // what fails is reading its volume.
  EXPECT_EQ(m->logical_drives(), (1u << 2) | (1u << 4) | (1u << 5));
  EXPECT_EQ(m->volume_label("E:\\").error().code, win::kNotReady);
  EXPECT_EQ(m->volume_label("F:\\").value(), "Stick");
  EXPECT_EQ(m->env("USERNAME"), "Bob");
  EXPECT_TRUE(m->list_dir("\\\\nas\\Backups")) << "the session's connection is kept";

  // A half-written or broken file keeps the last good description.
  write(R"({"drives": [)");
  EXPECT_EQ(m->volume_label("F:\\").value(), "Stick");
  // Unlike the text before, this one is complete JSON; its two-letter drive has to be caught by
  // checking the content.
  write(R"({"drives": [{"letter": "CC", "host": "C"}]})");
  EXPECT_EQ(m->volume_label("F:\\").value(), "Stick");
}

TEST_F(DescriptionFile, WritesArePacedToTheCopyRate) {
  write(R"({"drives": [{"letter": "C", "host": "C"}], "copy_bytes_per_second": 400})");
  auto m = machine();
  ManualClock clock;
  ScopedClock installed(clock);
  // Writes in four equal blocks and returns how far the manual clock moved. Sizes must be
  // multiples of 4, or the remainder is dropped.
  auto waited = [&](size_t bytes) {
    auto file = m->create_file("C:\\big.bin");
    EXPECT_TRUE(file);
    int64_t before = clock.monotonic_ms();
    std::string block(bytes / 4, 'x');
    for (int i = 0; i < 4; ++i) EXPECT_TRUE((*file)->write(block.data(), block.size()));
    EXPECT_TRUE((*file)->close());
    return clock.monotonic_ms() - before;
  };
  // 2000 bytes at 400 per second: four blocks of 500, 1250 ms each.
  EXPECT_EQ(waited(2000), 5000);
  // Each one-byte write is worth 2.5 ms; rounding every write down would give 8, rounding up 12.
  EXPECT_EQ(waited(4), 10) << "parts of a millisecond add up across writes";

  write(R"({"drives": [{"letter": "C", "host": "C"}]})");
  m->logical_drives();
  EXPECT_EQ(waited(100000), 0) << "without a rate, writes do not wait";
}

TEST(DescribedSystem, WindowsUnlessTheDescriptionStandsForLinux) {
  const std::string dir = std::filesystem::temp_directory_path().string();
  EXPECT_EQ((*DescribedMachine::create(json::object(), dir))->system(), SystemKind::kWindows);
  EXPECT_EQ((*DescribedMachine::create(json{{"system", "windows"}}, dir))->system(),
            SystemKind::kWindows);
  EXPECT_EQ((*DescribedMachine::create(json{{"system", "linux"}}, dir))->system(),
            SystemKind::kLinux);
  // The name is matched with its case, and an unknown name or a non-string is refused instead of
  // falling back to Windows.
  for (const json& bad :
       {json{{"system", "Linux"}}, json{{"system", "mac"}}, json{{"system", 1}}}) {
    EXPECT_FALSE(DescribedMachine::create(bad, dir)) << bad.dump();
  }
}

TEST(DescribedSystem, ALinuxMachineShowsEachDriveAtItsMountFolder) {
  const std::string dir = std::filesystem::temp_directory_path().string();
  json drives = json::array({
      {{"letter", "C"}, {"host", "pc/C"}},
      {{"letter", "I"}, {"host", "pc/I"}, {"label", "NU5_EXFAT"}, {"mount", "/run/media/ann/NU5"}},
      {{"letter", "E"}, {"host", "pc/E"}, {"label", "Backup"}},
      {{"letter", "F"}, {"host", "pc/F"}},
  });
  json linux = {{"system", "linux"}, {"drives", drives}, {"env", {{"USERNAME", "ann"}}}};
  // An explicit mount is used as given. Without one, a drive other than C goes below /media and
  // the USERNAME, under its label, or under its letter if it has none, as F does.
  EXPECT_EQ((*DescribedMachine::create(linux, dir))->shown_roots(),
            (std::vector<ShownRoot>{{"C:\\", "/"},
                                    {"I:\\", "/run/media/ann/NU5"},
                                    {"E:\\", "/media/ann/Backup"},
                                    {"F:\\", "/media/ann/F"},
                                    {"*", "/media/ann"}}));

  json windows = linux;
  windows.erase("system");
  EXPECT_TRUE((*DescribedMachine::create(windows, dir))->shown_roots().empty());
  // A mount without its leading slash makes create refuse the whole description.
  json relative = linux;
  relative["drives"][1]["mount"] = "media/ann/NU5";
  EXPECT_FALSE(DescribedMachine::create(relative, dir));
}

}  // namespace
}  // namespace hv::platform
