// What the page asks of the search index and the backup place: it never waits for an index build,
// nor longer than a moment for a place that hangs, and backups one after the other leave no
// thread behind waiting for a build.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "caches/caches.h"
#include "engine/backup_run.h"
#include "engine/browse.h"
#include "engine/home_files.h"
#include "engine/page_wait.h"
#include "engine/search_index.h"
#include "jobs/job_control.h"
#include "records/history.h"
#include "testing/backup_runs.h"
#include "testing/forwarding_machine.h"
#include "testing/temp_pc.h"
#include "testing/time_limit.h"

namespace hv {
namespace {

using nlohmann::json;
using testing::ends_within;
using testing::eventually;

constexpr char kBackup[] = "E:\\Ann's Backup";
constexpr char kDocs[] = "C:\\Users\\Ann\\Documents";
// Generous, as the machine may be busy: without the mends these calls wait for as long as the
// build or the place is held up.
constexpr auto kAtOnce = std::chrono::seconds(5);

// The threads of this process now.
size_t thread_count() {
  size_t count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
    ::closedir(tasks);
  }
  return count;
}

// Calls that wait while the test holds them up, as on a volume that hangs; the test lets them go.
class Gate {
 public:
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  void open() {
    std::lock_guard lock(mu_);
    closed_ = false;
    changed_.notify_all();
  }
  // Waits while closed.
  void pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    most_waiting_ = std::max(most_waiting_, waiting_);
    changed_.wait(lock, [&] { return !closed_; });
    --waiting_;
  }
  int waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  int most_waiting() {
    std::lock_guard lock(mu_);
    return most_waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool closed_ = false;
  int waiting_ = 0;
  int most_waiting_ = 0;
};

// The described machine, whose walks of a folder tree (only an index build walks one) wait at
// `builds`, and whose calls on drive E: wait at `place` (looks at the place and listings, or the
// listing of `hung_folder` alone when one is set); with `limit`, a time limit for volumes as this
// PC's own machine has.
class HeldMachine : public testing::ForwardingMachine {
 public:
  using ForwardingMachine::ForwardingMachine;

  R<void> walk(std::string_view path, const WalkEnter& enter, const WalkVisit& visit,
               const WalkTrouble& trouble) override {
    builds.pass();
    return inner_.walk(path, enter, visit, trouble);
  }
  R<platform::DiskSpace> disk_space(std::string_view p) override {
    if (on_place(p)) place.pass();
    return inner_.disk_space(p);
  }
  R<std::vector<platform::FileInfo>> list_dir(std::string_view p, bool stored) override {
    if (on_place(p)) place.pass();
    return inner_.list_dir(p, stored);
  }
  std::optional<std::chrono::milliseconds> volume_limit() override { return limit; }

  Gate builds;
  Gate place;
  std::string hung_folder;
  std::optional<std::chrono::milliseconds> limit;

 private:
  bool on_place(std::string_view path) const {
    return hung_folder.empty() ? path.starts_with("E:") : path == hung_folder;
  }
};

class PageWaitsTest : public ::testing::Test {
 protected:
  PageWaitsTest() {
    clear_search_index();
    testing::save_usb_place("pick", {"Documents"});
    pc_.write(std::string(kDocs) + "\\plan.txt", "the plan");
  }
  ~PageWaitsTest() override {
    // Nothing held up outlives the test: every call let go, every build ended.
    machine_.builds.open();
    machine_.place.open();
    EXPECT_TRUE(
        eventually([&] { return machine_.place.waiting() + machine_.builds.waiting() == 0; }));
    // The look at the place left going ends before the machine goes.
    EXPECT_TRUE(eventually([] { return backup_folder_for_page().answered; }));
    set_after_copy_job(nullptr);
    clear_search_index();
  }

  // The reply of `call`, which must come within kAtOnce.
  // The reply of `call` (an error as its text), which must come within kAtOnce.
  static json at_once(std::function<Result<nlohmann::ordered_json>()> call) {
    auto reply = std::make_shared<Result<nlohmann::ordered_json>>(fail(std::string("no answer")));
    EXPECT_TRUE(ends_within([reply, call] { *reply = call(); }, kAtOnce)) << "waited";
    if (!*reply) return json(reply->error());
    return json::parse((*reply)->dump());
  }

  testing::TempPc pc_;
  std::unique_ptr<HeldMachine> held_ = std::make_unique<HeldMachine>(pc_.machine());
  HeldMachine& machine_ = *held_;
  platform::ScopedMachine installed_{std::move(held_)};
};

// Back-to-back backups while the index is being built (of a large backup, or of a place that
// hangs), with the Home screen asked for its files throughout: each answer comes at once and says
// it does not know the files yet, no more than one build runs however often one is asked for
// (after each backup, by each call), and the backups' threads end.
TEST_F(PageWaitsTest, BackupsOneAfterAnotherLeaveNoThreadWaitingForABuild) {
  testing::back_up();
  // As at start-up, no index is at hand, and its build is under way.
  clear_search_index();
  machine_.builds.close();
  keep_search_index_built();
  ASSERT_TRUE(eventually([&] { return machine_.builds.waiting() == 1; }));
  const size_t before = thread_count();
  size_t most = before;
  AppState state = new_app_state();
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE("backup " + std::to_string(i));
    pc_.write(std::string(kDocs) + "\\note " + std::to_string(i) + ".txt", "new");
    ASSERT_TRUE(start_backup_job(
        state, [](const AppState& job) { run_backup(job, {}); },
        history_failure_hook(RunKind::kBackup)));
    json during = at_once(home_files);
    ASSERT_TRUE(eventually([&] { return !state.job->copy().running; }));
    ASSERT_TRUE(state.job->copy().result) << state.job->copy().error.value_or("");
    json after = at_once(home_files);
    most = std::max(most, thread_count());
    for (const json& reply : {during, after}) {
      ASSERT_TRUE(reply.is_object()) << reply;
      EXPECT_EQ(reply["complete"], false);
    }
  }
  EXPECT_EQ(load_history().size(), 21u);
  // Perhaps the last job's thread on its way out.
  EXPECT_TRUE(eventually([&] { return thread_count() <= before + 1; }))
      << thread_count() << " threads, " << before << " before";
  std::cout << "threads: " << before << " before the backups, at most " << most << " between them, "
            << thread_count() << " after\n";
  EXPECT_EQ(machine_.builds.most_waiting(), 1);

  machine_.builds.open();
  json home;
  EXPECT_TRUE(eventually([&] {
    home = at_once(home_files);
    return home["complete"] == true;
  }));
  EXPECT_EQ(home["files"], 21);
  EXPECT_EQ(home["backups"], 21);
}

// A place that stops answering holds the page's calls up for a moment only: an index built of it
// serves them meanwhile, and without one the place is not there; a folder of it whose listing
// hangs could not be opened.
TEST_F(PageWaitsTest, APlaceThatHangsIsWaitedForAMomentOnly) {
  testing::back_up();
  machine_.limit = std::chrono::seconds(60);
  ASSERT_TRUE(search_index());
  machine_.place.close();
  json home = at_once(home_files);
  ASSERT_TRUE(home.is_object()) << home;
  EXPECT_EQ(home["files"], 1);
  EXPECT_EQ(home["complete"], true);
  EXPECT_EQ(at_once([] { return find_files("plan"); })["total"], 1);
  EXPECT_EQ(at_once([] { return browse(""); }), "Backup is not plugged in.");
  clear_search_index();
  EXPECT_EQ(at_once(home_files), "Backup is not plugged in.");
  EXPECT_EQ(at_once([] { return find_files("plan"); }), "Backup is not plugged in.");

  machine_.place.open();
  EXPECT_TRUE(eventually([&] { return at_once([] { return browse(""); }).is_object(); }));
  const std::string docs = std::string(kBackup) + "\\Documents";
  machine_.hung_folder = docs;
  machine_.place.close();
  // Asked until a look at the place answers within its moment, as it may not on a busy machine.
  const json no_answer =
      "Could not open " + docs + ": The semaphore timeout period has expired. (os error 121)";
  EXPECT_TRUE(eventually([&] { return at_once([&] { return browse(docs); }) == no_answer; }));
  machine_.place.open();
  EXPECT_TRUE(eventually([&] { return at_once([&] { return browse(docs); }).is_object(); }));
}

}  // namespace
}  // namespace hv
