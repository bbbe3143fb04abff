// Folders that open but whose entries cannot be read (a bad directory block, a dropped share),
// served by the test program fault_fs: the backup notes them and keeps their copies current,
// and the search index leaves out only them. Each test says why it skips.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/backup_run.h"
#include "engine/older_copies.h"
#include "engine/search_index.h"
#include "platform/machine.h"
#include "records/history.h"
#include "testing/backup_runs.h"
#include "testing/mounted_volume.h"
#include "testing/temp_pc.h"
#include "util/log.h"

namespace hv {
namespace {

namespace fs = std::filesystem;

constexpr char kDocs[] = "C:\\Users\\Ann\\Documents";
constexpr char kBackup[] = "E:\\Ann's Backup";

// Serves the host folder of `win_path` through fault_fs from now on, with what it holds.
std::optional<std::string> serve_faulty(testing::TempPc& pc, const std::string& win_path,
                                        testing::FaultFs& server) {
  if (auto why = testing::cannot_mount({"fusermount"})) return why;
  std::string host = pc.host(win_path), held = host + "-held";
  fs::rename(host, held);
  fs::create_directory(host);
  return server.serve(held, host, HV_FAULT_FS);
}

Run back_up() {
  AppState state = new_app_state();
  state.job->with([](Job& j) { j.running = true; });
  run_backup(state, {});
  return load_history().at(0);
}

TEST(UnreadableFolder, IsNotedAndItsCopiesStayCurrent) {
  testing::TempPc pc;
  testing::save_usb_place("pick", {"Documents"});
  pc.write(std::string(kDocs) + "\\a.txt", "a");
  pc.write(std::string(kDocs) + "\\unreadable\\x.txt", "x");
  ASSERT_TRUE(back_up().ok);

  testing::FaultFs server;
  if (auto why = serve_faulty(pc, kDocs, server)) GTEST_SKIP() << *why;
  hv::Run run = back_up();
  ASSERT_TRUE(run.ok) << run.message;
  EXPECT_EQ(run.problems,
            std::vector<std::string>{std::string(kDocs) +
                                     "\\unreadable: could not open this folder (The request could "
                                     "not be performed because of an I/O device error. (os error "
                                     "1117))."});
  EXPECT_EQ(run.missed_folders, 1u);
  EXPECT_EQ(pc.read(std::string(kBackup) + "\\Documents\\unreadable\\x.txt"), "x");
  EXPECT_TRUE(list_older_copies(kBackup).empty());
}

TEST(UnreadableFolder, TheSearchIndexLeavesOutOnlyItAndLogsIt) {
  testing::TempPc pc;
  pc.write(std::string(kBackup) + "\\Documents\\needle.txt", "n");
  pc.write(std::string(kBackup) + "\\Documents\\unreadable\\hidden.txt", "h");
  pc.write(std::string(kBackup) + "\\Documents\\z\\deeper.txt", "d");
  testing::FaultFs server;
  if (auto why = serve_faulty(pc, "E:\\", server)) GTEST_SKIP() << *why;
  std::string logs = testing::temp_folder("hv-log");
  ASSERT_TRUE(open_log_file(logs));
  auto index = build_search_index(kBackup, {});
  close_log_file();

  EXPECT_EQ(search_files(*index, "needle", 40).total, 1u);
  EXPECT_EQ(search_files(*index, "deeper", 40).total, 1u);
  std::ifstream log(logs + "/" + kLogFileName);
  std::string text(std::istreambuf_iterator<char>(log), {});
  EXPECT_NE(text.find("The search index left out E:\\Ann's Backup\\Documents\\unreadable: it "
                      "could not be read"),
            std::string::npos)
      << text;
  fs::remove_all(logs);
}

}  // namespace
}  // namespace hv
