// Whatever someone puts on a drive at a name the program makes a file of (a link out of the
// folder, a hard link to another file of the drive, a pipe) is replaced, never written through
// and never waited on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "places/place_checks.h"
#include "platform/machine.h"
#include "platform/mapped/host_names.h"
#include "testing/temp_pc.h"
#include "testing/time_limit.h"
#include "util/win_path.h"

namespace hv {
namespace {

namespace fs = std::filesystem;

constexpr char kFolder[] = "E:\\Backup";
constexpr char kThesis[] = "E:\\Family\\thesis.docx";

// The copy of a file whose name Windows cannot hold, so the folder makes it under its partial
// name first on any volume.
void copy_through_partial_name() {
  const std::string name = platform::windows_name("what?.txt");
  auto folder = platform::machine().open_folder(kFolder, true);
  ASSERT_TRUE(folder) << folder.error().message();
  auto made = (*folder)->create_unnamed(name, name + ".holvanta-copy");
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_TRUE((*made)->write("the copy", 8));
  ASSERT_TRUE((*made)->close());
  ASSERT_TRUE((*made)->give_name(false));
}

TEST(PlantedEntries, AreReplacedNeverWrittenThroughOrWaitedOn) {
  struct Maker {
    const char* what;
    const char* host_name;  // the name the maker's file has in the folder on the host
    std::function<void()> make;
  };
  const Maker makers[] = {
      {"the place check", ".holvanta-write-test", [] { ASSERT_TRUE(write_test(kFolder)); }},
      {"a copy's partial file", "what?.txt.holvanta-copy", copy_through_partial_name},
  };
  struct Plant {
    const char* what;
    std::function<int(const std::string& thesis, const std::string& at)> make;
  };
  const Plant plants[] = {
      {"a link",
       [](const std::string&, const std::string& at) {
         return ::symlink("../Family/thesis.docx", at.c_str());
       }},
      {"a hard link", [](const std::string& thesis,
                         const std::string& at) { return ::link(thesis.c_str(), at.c_str()); }},
      {"a pipe",
       [](const std::string&, const std::string& at) { return ::mkfifo(at.c_str(), 0600); }},
  };
  for (const Maker& maker : makers) {
    for (const Plant& plant : plants) {
      SCOPED_TRACE(std::string(plant.what) + " at " + maker.what);
      testing::TempPc pc;
      pc.write(kThesis, "my thesis");
      pc.mkdir(kFolder);
      const std::string at = pc.host(kFolder) + "/" + maker.host_name;
      ASSERT_EQ(plant.make(pc.host(kThesis), at), 0) << at;
      ASSERT_TRUE(testing::ends_within(maker.make)) << "waited on what was planted";
      EXPECT_EQ(pc.read(kThesis), "my thesis");
    }
  }
}

}  // namespace
}  // namespace hv
