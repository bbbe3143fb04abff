// Ejecting through udisks on this Linux PC, with stand-ins for udisksctl on PATH that answer as
// the real one does.
#include "platform/host/host_eject.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "testing/env_guard.h"
#include "testing/mounted_volume.h"
#include "util/log.h"

namespace hv::platform {
namespace {

namespace fs = std::filesystem;

// A path that cannot be opened gives an empty string, not an error. The "not installed" case
// relies on this: no script runs, so no calls file is written, and the expected "" still matches.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(UdisksEject, AnswersWithTheCauseWhenUdisksIsMissingOrRefuses) {
  const std::string busy =
      "Error unmounting /dev/sdz1: GDBus.Error:org.freedesktop.UDisks2.Error.DeviceBusy: Error "
      "unmounting /dev/sdz1: target is busy";
  const struct {
    const char* what;
    std::optional<std::string> udisksctl;  // its shell script's body; nothing: not installed
    std::optional<std::string> cause;      // nothing: ejected
    std::optional<std::string> calls;      // the steps it was asked for; nothing: not looked at
    std::string logged;
    // Applies to a case that names no limit of its own. Only "hanging" sets one, 100 ms, so the
    // test does not sit out a full minute there.
    int step_ms = 60'000;
  } cases[] = {
      {"not installed", std::nullopt, std::string(kNoUdisksText), "",
       "udisksctl unmount could not be started"},
      {"its service not running",
       "echo 'Error connecting to the udisks daemon: Could not connect: No such file or "
       "directory' >&2; exit 1",
       std::string(kNoUdisksText), "unmount\n", "Error connecting to the udisks daemon"},
      {"a file held open", "[ \"$1\" = unmount ] && { echo '" + busy + "' >&2; exit 1; }",
       "The drive could not be ejected: target is busy.", "unmount\n", "target is busy"},
      // However long it hangs, and whatever it holds open, it is given up at the step's limit.
      {"hanging", "exec /bin/sleep 600",
       "The drive could not be ejected: udisks did not answer in time.", std::nullopt,
       "ended with -1", 100},
      {"ejected", "exit 0", std::nullopt, "unmount\npower-off\n", ""},
      {"left powered", "[ \"$1\" = power-off ] && exit 1; exit 0", std::nullopt,
       "unmount\npower-off\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleans up in its destructor, so a failed ASSERT that returns early still closes the log and
    // removes the folder. The log is closed first because it was opened inside that folder.
    struct Folder {
      std::string path = testing::temp_folder("hv-udisks");
      ~Folder() {
        close_log_file();
        std::error_code ec;
        fs::remove_all(path, ec);
      }
    } dir;
    const fs::path bin = fs::path(dir.path) / "bin";
    const fs::path calls = fs::path(dir.path) / "calls";
    fs::create_directories(bin);
    if (c.udisksctl) {
      const fs::path script = bin / "udisksctl";
      // The step's name is recorded only when the fourth argument is the device, so a matching
      // calls file also proves the right device was passed. The temporary stream closes at the end
      // of this statement, before the script is made executable and run.
      std::ofstream(script) << "#!/bin/sh\n"
                            << "[ \"$4\" = /dev/sdz1 ] && echo \"$1\" >> '" << calls.string()
                            << "'\n"
                            << *c.udisksctl << "\n";
      ::chmod(script.c_str(), 0755);
    }
    testing::EnvGuard env;
    // PATH holds this one folder, so an installed udisksctl cannot be picked up. The scripts
    // therefore use shell built-ins and the full path /bin/sleep.
    env.set("PATH", bin.string());
    ASSERT_TRUE(open_log_file(dir.path));

    Result<void> ejected = udisks_eject("/dev/sdz1", c.step_ms);
    if (c.cause) {
      ASSERT_FALSE(ejected);
      EXPECT_EQ(ejected.error(), *c.cause);
    } else {
      EXPECT_TRUE(ejected) << ejected.error();
    }
    if (c.calls) {
      EXPECT_EQ(read_text(calls), *c.calls);
    }
    std::string log = read_text(fs::path(dir.path) / kLogFileName);
    // An empty expected text is found at position 0, so the two cases that end in an eject pass
    // here whatever the log says.
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace hv::platform
