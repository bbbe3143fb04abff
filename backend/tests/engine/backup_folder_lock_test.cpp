#include "engine/backup_folder_lock.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <thread>
#include <vector>

#include "jobs/job_control.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "testing/mounted_volume.h"
#include "testing/temp_pc.h"
#include "testing/time_limit.h"
#include "util/log.h"

extern char** environ;

namespace hv {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr char kBackup[] = "E:\\Ann's Backup";
constexpr char kLock[] = "E:\\Ann's Backup\\.holvanta-lock";
// The same folder on a network share, which other machines write too.
constexpr char kShared[] = "N:\\Ann's Backup";
constexpr char kSharedLock[] = "N:\\Ann's Backup\\.holvanta-lock";
// A name of the lock's work, as a take with this token makes it.
std::string own_name(const std::string& token, const std::string& kind) {
  return ".holvanta-lock." + token + kind + ".holvanta-copy";
}

using testing::ended_process;
using testing::ends_within;
using testing::eventually;

std::string lock_json(const LockHolder& holder) { return dump_compact(to_json(holder)); }

std::string host_text(const std::string& host) {
  std::ifstream in(host, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

LockHolder holder_in(const std::string& text) {
  auto holder = from_json_text<LockHolder>(text);
  EXPECT_TRUE(holder) << text;
  return holder ? *holder : LockHolder{};
}

// A lock's text with its take's token left out, after checking it has one.
std::string without_token(const std::string& text) {
  LockHolder holder = holder_in(text);
  EXPECT_EQ(holder.token.value_or("").size(), 32u) << text;
  holder.token.reset();
  return lock_json(holder);
}

// The other program of AProgramInAnotherPidNamespaceIsRefused: this test program, started again
// with HV_TRY_LOCK naming a backup folder and HOLVANTA_PC its machine, tries that folder's lock,
// tells on standard output how it went (after kAnswer) and ends, before any test runs.
constexpr std::string_view kAnswer = "answer: ";

class OtherProgram : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* folder = std::getenv("HV_TRY_LOCK");
    if (!folder) return;
    auto machine = platform::machine_from_environment();
    if (!machine) {
      std::cout << "no machine: " << machine.error() << std::flush;
      std::_Exit(1);
    }
    platform::install_machine(std::move(*machine));
    auto locked = lock_backup_folder(folder, new_progress());
    std::cout << kAnswer;
    if (locked) {
      std::cout << "locked" << std::flush;
    } else {
      std::cout << "refused: " << held_text(locked.error()).value_or(locked.error().error.message())
                << std::flush;
    }
    std::_Exit(0);
  }
};
[[maybe_unused]] ::testing::Environment* const kOtherProgram =
    ::testing::AddGlobalTestEnvironment(new OtherProgram);

// What a program wrote on its standard output, and how it ended.
struct Ran {
  int status = -1;  // as waitpid gives it; -1 when it could not be started
  std::string out;
};

// Runs `argv` with `env` added to this process's environment.
Ran run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  Ran ran;
  if (spawned != 0) {
    ::close(out[0]);
    return ran;
  }
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) ran.out.append(buf, n);
  ::close(out[0]);
  ::waitpid(pid, &ran.status, 0);
  return ran;
}

// The program's log, written to a folder of the test's own while the object lives.
class LogCapture {
 public:
  LogCapture() : folder_(testing::temp_folder("hv-lock-log")) {
    EXPECT_TRUE(open_log_file(folder_));
  }
  ~LogCapture() {
    close_log_file();
    fs::remove_all(folder_);
  }
  std::string text() const {
    std::ifstream in(folder_ + "/" + kLogFileName);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string folder_;
};

// Ann's PC as a described machine of its own id and boot, with a stick and a network share;
// its processes are this host's.
class LockTest : public ::testing::Test {
 protected:
  LockTest()
      : pc_(json{
            {"machine_id", "ann-machine"},
            {"boot_id", "ann-boot"},
            {"drives", json::array({{{"letter", "C"}, {"host", "C"}, {"kind", "fixed"}},
                                    {{"letter", "E"}, {"host", "E"}, {"kind", "removable"}},
                                    {{"letter", "N"}, {"host", "N"}, {"kind", "network"}}})}}) {
    pc_.mkdir(kBackup);
    pc_.mkdir(kShared);
  }

  // A holder of this machine: the process `pid`, as started now.
  LockHolder here(uint32_t pid) {
    return {.host = "ANN-PC",
            .pid = pid,
            .machine = "ann-machine",
            .boot = "ann-boot",
            .started = platform::desktop().process_start(pid)};
  }

  // The file at the lock's name as if its holder last wrote it `minutes` ago.
  void age_lock(int minutes, const char* lock = kLock) {
    fs::path host = pc_.host(lock);
    fs::last_write_time(host, fs::file_time_type::clock::now() - std::chrono::minutes(minutes));
  }

  testing::TempPc pc_;
};

// A lock of this machine is judged by the kernel's lock on it, or where it carries no token
// by asking for its holder; one of another machine, or of the older form, by whether its time
// has moved in the last 10 minutes. Its host is shown only as a host name.
TEST_F(LockTest, AStaleLockIsTakenOverAndAFreshOneRefused) {
  const uint32_t parent = static_cast<uint32_t>(::getppid());
  const LockHolder live = here(parent);
  LockHolder other_boot = live;
  other_boot.boot = "an earlier boot";
  LockHolder reused = live;
  reused.started = live.started.value_or(0) + 1;
  LockHolder unheld = live;
  unheld.token = "a take whose program ended";
  LockHolder bob{
      .host = "BOB-PC", .pid = parent, .machine = "bob-machine", .boot = "b", .started = 7};
  LockHolder twin = here(ended_process());
  twin.machine = "another machine of the same name";
  LockHolder sentence = bob;
  sentence.host = "Call 555-0100 for support!";
  LockHolder long_name = bob;
  long_name.host = std::string(64, 'B');
  const std::string older = json{{"host", "ANN-PC"}, {"pid", ended_process()}}.dump();

  struct Case {
    const char* what;
    std::string lock;
    int still_minutes;                      // how long ago its time last moved
    std::optional<std::string> refused_on;  // nothing: taken over
  } cases[] = {
      {"this machine, another boot", lock_json(other_boot), 0, std::nullopt},
      {"a process id now another process's", lock_json(reused), 0, std::nullopt},
      {"a process that ended", lock_json(here(ended_process())), 0, std::nullopt},
      {"this very process, from an earlier run", lock_json(here(::getpid())), 0, std::nullopt},
      {"a take that no program holds, naming a live process", lock_json(unheld), 0, std::nullopt},
      {"a process running here", lock_json(live), 0, "ANN-PC"},
      {"the first process here, fresh", lock_json(here(1)), 1, "ANN-PC"},
      {"the first process here, 11 minutes still", lock_json(here(1)), 11, std::nullopt},
      {"another machine, fresh", lock_json(bob), 1, "BOB-PC"},
      {"another machine, 11 minutes still", lock_json(bob), 11, std::nullopt},
      {"another machine, 11 minutes ahead of the drive", lock_json(bob), -11, std::nullopt},
      {"another machine, a sentence for its host", lock_json(sentence), 1, "another PC"},
      {"another machine, a host name too long", lock_json(long_name), 1, "another PC"},
      {"the older form, fresh", older, 1, "ANN-PC"},
      {"the older form, 11 minutes still", older, 11, std::nullopt},
      {"the older form naming the first process, 11 minutes still",
       json{{"host", "ANN-PC"}, {"pid", 1}}.dump(), 11, std::nullopt},
      {"the same host name on another machine, live", lock_json(twin), 0, "ANN-PC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pc_.write(kLock, c.lock);
    if (c.still_minutes) age_lock(c.still_minutes);
    {
      auto locked = lock_backup_folder(kBackup, new_progress());
      if (c.refused_on) {
        ASSERT_FALSE(locked);
        EXPECT_EQ(locked.error().held_on, c.refused_on);
        EXPECT_EQ(held_text(locked.error()), folder_held_text(*c.refused_on));
        EXPECT_EQ(pc_.read(kLock), c.lock);
        fs::remove(pc_.host(kLock));
        continue;
      }
      ASSERT_TRUE(locked) << locked.error().error.message();
      EXPECT_EQ(without_token(pc_.read(kLock)), lock_json(here(::getpid())));
    }
    EXPECT_FALSE(pc_.exists(kLock));
  }
  // Nothing of the lock's own work is left beside it.
  EXPECT_TRUE(fs::is_empty(pc_.host(kBackup)));
}

// Whatever stands at the lock's name that is not a file of bytes is never opened or followed
// but moved out of the way: it neither blocks for good nor lets two writers in. A folder so
// moved is removed unless it holds something.
TEST_F(LockTest, WhatIsNoFileAtTheLocksNameIsMovedOutOfTheWay) {
  const std::string target = pc_.host("E:\\") + "/link target";
  const std::string decoy = pc_.host("E:\\") + "/decoy";
  const std::string bob = lock_json({.host = "BOB-PC", .pid = 1, .machine = "bob-machine"});
  struct Case {
    const char* what;
    std::function<void(const std::string& host)> put;
  } cases[] = {
      {"a link to nothing", [&](auto& h) { fs::create_symlink(target, h); }},
      {"a link to a fresh lock",
       [&](auto& h) {
         std::ofstream(decoy) << bob;
         fs::create_symlink(decoy, h);
       }},
      {"a pipe", [](auto& h) { ASSERT_EQ(::mkfifo(h.c_str(), 0666), 0); }},
      {"a folder",
       [](auto& h) {
         fs::create_directory(h);
         std::ofstream(h + "/keep.txt") << "kept";
       }},
      {"a folder holding only empty folders", [](auto& h) { fs::create_directories(h + "/a/b"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string host = pc_.host(kLock);
    c.put(host);
    std::optional<Result<std::unique_ptr<BackupFolderLock>, LockRefusal>> locked;
    // A pipe opened would wait for a writer for good.
    ASSERT_TRUE(ends_within([&] { locked = lock_backup_folder(kBackup, new_progress()); }));
    ASSERT_TRUE(*locked) << (*locked).error().error.message();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(host)));
    EXPECT_EQ(without_token(pc_.read(kLock)), lock_json(here(::getpid())));
    locked.reset();
    EXPECT_FALSE(fs::exists(fs::symlink_status(host)));
  }
  // The link's target was never made, the decoy never changed, and the folder that holds a file
  // is kept whole under a name of the lock's own, which nothing shows or backs up.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  EXPECT_EQ(host_text(decoy), bob);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(pc_.host(kBackup))) {
    left.push_back(e.path().filename().string());
    EXPECT_TRUE(e.is_directory()) << left.back();
    EXPECT_EQ(host_text(e.path().string() + "/keep.txt"), "kept");
  }
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(".holvanta-lock.")) << left[0];
  EXPECT_TRUE(left[0].ends_with(".moved.holvanta-copy")) << left[0];
}

// An open of the host file `host` holding a write lock on it, as the lock's holder does, for as
// long as the object lives.
class HeldHere {
 public:
  explicit HeldHere(const std::string& host) : fd_(::open(host.c_str(), O_RDWR | O_CLOEXEC)) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    EXPECT_EQ(::fcntl(fd_, F_OFD_SETLK, &whole), 0) << host;
  }
  ~HeldHere() { ::close(fd_); }
  HeldHere(const HeldHere&) = delete;
  HeldHere& operator=(const HeldHere&) = delete;

 private:
  int fd_;
};

// A file at the lock's name that names no holder (cut short or not yet written, where the lock
// is made in place, or no lock of ours): on a stick, which only this PC writes, only a program
// here can be writing it, so it is stale at once unless one holds it; on a network share
// another machine may be writing it, so its time tells.
TEST_F(LockTest, AFileNamingNoHolderIsStaleAtOnceOnAStickAndByItsTimeOnAShare) {
  const char* const texts[] = {"", "{", "{}", "\x01garbage"};
  struct Case {
    const char* what;
    const char* folder;
    const char* lock;
    int still_minutes;
    bool held_here;
    bool refused;
  } cases[] = {
      {"on a stick, fresh", kBackup, kLock, 0, false, false},
      {"on a stick, held by a program here", kBackup, kLock, 0, true, true},
      {"on a share, fresh", kShared, kSharedLock, 1, false, true},
      {"on a share, 11 minutes still", kShared, kSharedLock, 11, false, false},
  };
  for (const Case& c : cases) {
    for (const char* text : texts) {
      SCOPED_TRACE(std::string(c.what) + ", \"" + text + "\"");
      pc_.write(c.lock, text);
      if (c.still_minutes) age_lock(c.still_minutes, c.lock);
      std::optional<HeldHere> held;
      if (c.held_here) held.emplace(pc_.host(c.lock));
      {
        auto locked = lock_backup_folder(c.folder, new_progress());
        if (c.refused) {
          ASSERT_FALSE(locked);
          EXPECT_EQ(held_text(locked.error()), folder_held_text("another PC"));
          EXPECT_EQ(pc_.read(c.lock), text);
          held.reset();
          fs::remove(pc_.host(c.lock));
          continue;
        }
        ASSERT_TRUE(locked) << locked.error().error.message();
        EXPECT_EQ(without_token(pc_.read(c.lock)), lock_json(here(::getpid())));
      }
      EXPECT_FALSE(pc_.exists(c.lock));
    }
  }
  EXPECT_TRUE(fs::is_empty(pc_.host(kBackup)));
  EXPECT_TRUE(fs::is_empty(pc_.host(kShared)));
}

// Another user of this PC who can read a killed run's lock file (as programs before this one
// left it, readable by all) takes a read lock on it: that holds nothing, and the next backup
// takes the lock over, now readable by the user alone.
TEST_F(LockTest, AnotherUsersReadLockOnAKilledRunsLockHoldsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking another user's id needs root";
  constexpr uid_t kOther = 65534;
  LockHolder killed = here(ended_process());
  killed.token = "a take whose program was killed";
  pc_.write(kLock, lock_json(killed));
  const std::string host = pc_.host(kLock);
  fs::permissions(host, fs::perms(0644));
  // The PC's folders as a user's folders are: others may pass through them.
  fs::permissions(pc_.dir(), fs::perms(0755));
  int told[2], done[2];
  ASSERT_EQ(::pipe(told), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The other user opens the file and read-locks it, says how that went, and holds on.
    ::close(told[0]);
    ::close(done[1]);
    char ok = 0;
    if (::setgroups(0, nullptr) == 0 && ::setgid(kOther) == 0 && ::setuid(kOther) == 0) {
      int fd = ::open(host.c_str(), O_RDONLY);
      struct flock whole {};
      whole.l_type = F_RDLCK;
      whole.l_whence = SEEK_SET;
      ok = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &whole) == 0;
    }
    (void)!::write(told[1], &ok, 1);
    char end;
    (void)!::read(done[0], &end, 1);
    ::_exit(0);
  }
  ::close(told[1]);
  ::close(done[0]);
  struct Ender {
    int fd;
    pid_t pid;
    ~Ender() {
      ::close(fd);
      ::waitpid(pid, nullptr, 0);
    }
  } ender{done[1], child};
  char ok = 0;
  EXPECT_EQ(::read(told[0], &ok, 1), 1);
  ::close(told[0]);
  ASSERT_TRUE(ok) << "the other user could not read-lock the lock file";
  {
    auto locked = lock_backup_folder(kBackup, new_progress());
    ASSERT_TRUE(locked) << held_text(locked.error()).value_or(locked.error().error.message());
    EXPECT_EQ(fs::status(host).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_FALSE(pc_.exists(kLock));
}

// What earlier takes of the lock left beside it (a power cut on their way) goes with the next
// take: every name of the lock's own pattern, but for a take in hand (a file a program here
// holds) and a moved folder that still holds something. Names of any other pattern are the
// user's and stay.
TEST_F(LockTest, WhatEarlierTakesLeftBesideTheLockIsRemoved) {
  const std::string token(32, 'a');
  const std::string other_token = "0123456789abcdef0123456789abcdef";
  const std::string folder = pc_.host(kBackup);
  std::vector<std::string> gone, kept;
  for (const char* kind : {"", ".link", ".time", ".stale"}) {
    gone.push_back(own_name(token, kind));
    std::ofstream(folder + "/" + gone.back()) << "left";
  }
  gone.push_back(own_name(token, ".moved"));
  fs::create_symlink("/nowhere", folder + "/" + gone.back());
  gone.push_back(own_name(other_token, ".moved"));
  fs::create_directories(folder + "/" + gone.back() + "/emptied/since");
  kept.push_back(own_name(other_token, ".stale"));
  fs::create_directory(folder + "/" + kept.back());
  std::ofstream(folder + "/" + kept.back() + "/mine.txt") << "the user's";
  kept.push_back(own_name(token, ".moved") + "2");
  kept.push_back(own_name(std::string(31, 'a'), ""));
  kept.push_back(own_name(std::string(32, 'A'), ""));
  kept.push_back(own_name(token, ".notes"));
  kept.push_back("my" + own_name(token, ""));
  kept.push_back(".holvanta-lock.holvanta-copy");
  for (size_t i = 1; i < kept.size(); ++i) std::ofstream(folder + "/" + kept[i]) << "the user's";
  const std::string in_hand = own_name(other_token, "");
  kept.push_back(in_hand);
  std::ofstream(folder + "/" + in_hand) << "a take in hand";
  HeldHere held(folder + "/" + in_hand);
  {
    auto locked = lock_backup_folder(kBackup, new_progress());
    ASSERT_TRUE(locked) << locked.error().error.message();
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(left, kept);
}

// A run the run watch gave up is still this process's, stuck on its drive with its lock held:
// the next run of this program in that folder is refused, whatever the folder's spelling, and
// the run left behind, when it ends, removes its own lock and nobody else's.
TEST_F(LockTest, ARunLeftBehindKeepsItsFolderAndRemovesOnlyItsOwnLock) {
  LogCapture log;
  std::string others;
  {
    auto left_behind = lock_backup_folder(kBackup, new_progress());
    ASSERT_TRUE(left_behind);
    const std::string mine = pc_.read(kLock);
    EXPECT_EQ(backup_folder_locks_held(), 1u);
    for (const char* spelling : {kBackup, "e:\\ANN'S BACKUP\\"}) {
      SCOPED_TRACE(spelling);
      auto next = lock_backup_folder(spelling, new_progress());
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error().kind, LockRefusal::Kind::kLeftBehind);
      EXPECT_EQ(pc_.read(kLock), mine);
    }
    EXPECT_EQ(held_text(lock_backup_folder(kBackup, new_progress()).error()),
              "The last backup to E:\\Ann's Backup is still waiting for the drive. Unplug it and "
              "plug it in again, or restart Holvanta Backup.");
    EXPECT_NE(log.text().find("1 run left behind still holds a backup folder's lock."),
              std::string::npos)
        << log.text();
    // Meanwhile another take, naming this very process too, has the lock.
    LockHolder other = holder_in(mine);
    other.token = "another take";
    others = lock_json(other);
    pc_.write(kLock, others);
  }
  EXPECT_EQ(pc_.read(kLock), others);
  EXPECT_EQ(backup_folder_locks_held(), 0u);

  fs::remove(pc_.host(kLock));
  {
    auto again = lock_backup_folder(kBackup, new_progress());
    ASSERT_TRUE(again);
  }
  EXPECT_FALSE(pc_.exists(kLock));
}

// The texts and log lines name the backup folder as the PC's file manager shows it.
TEST(LockTexts, TheFolderIsNamedAsTheUserSeesIt) {
  testing::TempPc pc(json{{"system", "linux"}});
  pc.mkdir(kBackup);
  LogCapture log;
  pc.write(kLock, json{{"host", "BOB-PC"}, {"pid", 1}}.dump());
  fs::last_write_time(pc.host(kLock), fs::file_time_type::clock::now() - std::chrono::minutes(11));
  auto locked = lock_backup_folder(kBackup, new_progress());
  ASSERT_TRUE(locked);
  const std::string shown = platform::path_as_shown(kBackup);
  EXPECT_TRUE(shown.starts_with("/media/")) << shown;
  EXPECT_NE(log.text().find("Took over the lock of " + shown +
                            " left by BOB-PC: its time has not moved for 10 minutes."),
            std::string::npos)
      << log.text();
  EXPECT_EQ(held_text(lock_backup_folder(kBackup, new_progress()).error()),
            "The last backup to " + shown +
                " is still waiting for the drive. Unplug it and plug it in again, or restart "
                "Holvanta Backup.");
}

// Another program on this PC whose process ids are not this one's (a PID namespace of its own,
// as a container or sandbox gives) cannot ask for this process by its id: the kernel's lock on
// the file tells it the lock is held.
TEST_F(LockTest, AProgramInAnotherPidNamespaceIsRefused) {
  Ran probe = run_program({"unshare", "--pid", "--fork", "--mount-proc", "true"});
  if (probe.status != 0)
    GTEST_SKIP() << "this machine does not let a program start in a PID "
                    "namespace of its own (unshare --pid failed)";
  auto held = lock_backup_folder(kBackup, new_progress());
  ASSERT_TRUE(held);
  const std::string mine = pc_.read(kLock);
  const std::string description = pc_.dir() + "/other-program.json";
  std::ofstream(description) << json{
      {"drives",
       json::array({{{"letter", "E"}, {"host", pc_.host("E:\\")}, {"kind", "removable"}}})},
      {"env", {{"COMPUTERNAME", "ANN-PC"}}},
      {"machine_id", "ann-machine"},
      {"boot_id", "ann-boot"}};
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // A test that runs nothing, should the other program not end before the tests.
  Ran other = run_program({"unshare", "--pid", "--fork", "--mount-proc", self,
                           "--gtest_filter=LockTest.TheLockFileIsTheOlderFormWithMore"},
                          {"HV_TRY_LOCK=" + std::string(kBackup), "HOLVANTA_PC=" + description});
  ASSERT_TRUE(WIFEXITED(other.status)) << other.out;
  const size_t answer = other.out.rfind(kAnswer);
  ASSERT_NE(answer, std::string::npos) << other.out;
  EXPECT_EQ(other.out.substr(answer + kAnswer.size()), "refused: " + folder_held_text("ANN-PC"));
  EXPECT_EQ(pc_.read(kLock), mine);
}

// The older form is read by the older programs too: the new keys come after theirs, and are
// left out while unknown.
TEST_F(LockTest, TheLockFileIsTheOlderFormWithMore) {
  auto locked = lock_backup_folder(kBackup, new_progress());
  ASSERT_TRUE(locked);
  json written = json::parse(pc_.read(kLock));
  EXPECT_EQ(written["host"], "ANN-PC");
  EXPECT_EQ(written["pid"], ::getpid());
  EXPECT_EQ(written["machine"], "ann-machine");
  EXPECT_EQ(written["boot"], "ann-boot");
  EXPECT_EQ(written["token"].get<std::string>().size(), 32u);
  EXPECT_EQ(to_json(LockHolder{.host = "H", .pid = 1}).dump(), R"({"host":"H","pid":1})");
}

class RefreshTest : public LockTest {
 protected:
  static constexpr RefreshTimes kTimes{.every_ms = 30'000, .limit_ms = 30'000};
  fs::file_time_type lock_time() { return fs::last_write_time(pc_.host(kLock)); }

  platform::ManualClock clock_;
  platform::ScopedClock scoped_{clock_};
  ProgressHandle progress_ = new_progress();
};

TEST_F(RefreshTest, TheHolderMovesItsLocksTime) {
  auto locked = lock_backup_folder(kBackup, progress_, kTimes);
  ASSERT_TRUE(locked);
  const std::string mine = pc_.read(kLock);
  age_lock(60);
  const auto aged = lock_time();
  clock_.advance_ms(kTimes.every_ms);
  EXPECT_TRUE(eventually([&] { return lock_time() > aged + std::chrono::minutes(30); }));
  EXPECT_EQ(pc_.read(kLock), mine);
  EXPECT_EQ(stop_asked(*progress_), std::nullopt);
}

// Whoever holds the lock now, or nobody, the job that lost it is stopped at the next refresh;
// the lock of its new holder stays. Another take is told by its token, even one naming this
// very process.
TEST_F(RefreshTest, ALockTakenOverStopsItsJob) {
  const std::string bob = lock_json({.host = "BOB-PC", .pid = 1, .machine = "bob-machine"});
  const std::string sentence = json{{"host", "Call 555-0100 for support!"}, {"pid", 1}}.dump();
  auto other_take = [](const std::string& mine) {
    LockHolder holder = holder_in(mine);
    holder.token = "another take";
    return lock_json(holder);
  };
  struct Case {
    const char* what;
    std::function<std::optional<std::string>(const std::string& mine)> lock_now;
    std::string text;
  } cases[] = {
      {"another holder's", [&](auto&) { return std::optional<std::string>(bob); },
       folder_held_text("BOB-PC")},
      {"one whose host is no host name",
       [&](auto&) { return std::optional<std::string>(sentence); }, folder_held_text("another PC")},
      {"another take of this process", other_take, folder_held_text("ANN-PC")},
      {"gone", [](auto&) { return std::nullopt; }, folder_held_text("another PC")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(pc_.host(kLock));
    ProgressHandle progress = new_progress();
    std::optional<std::string> lock_now;
    {
      auto locked = lock_backup_folder(kBackup, progress, kTimes);
      ASSERT_TRUE(locked);
      lock_now = c.lock_now(pc_.read(kLock));
      if (lock_now) {
        pc_.write(kLock, *lock_now);
      } else {
        fs::remove(pc_.host(kLock));
      }
      clock_.advance_ms(kTimes.every_ms);
      EXPECT_TRUE(eventually([&] { return stop_asked(*progress).has_value(); }));
      EXPECT_EQ(stop_asked(*progress), c.text);
    }
    EXPECT_EQ(pc_.exists(kLock), lock_now.has_value());
    if (lock_now) {
      EXPECT_EQ(pc_.read(kLock), *lock_now);
    }
  }
}

}  // namespace
}  // namespace hv
