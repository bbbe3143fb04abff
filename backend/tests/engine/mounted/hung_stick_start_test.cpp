// A stick mounted while its disk hangs: the program itself, started as root, gives its launch
// address at once and answers the drive list, and the stick, listed meanwhile under a name and a
// letter of no weight, is known and keeps its letter once the disk answers. The program sees the
// stick under /media in a mount namespace of its own, so the machine's /media stays as it is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/host_letters.h"
#include "platform/host/host_machine.h"
#include "testing/mounted_volume.h"
#include "testing/own_host.h"
#include "testing/time_limit.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Generous, as the machine may be busy: without the mend the program waits for as long as the
// disk hangs.
constexpr auto kAtOnce = std::chrono::seconds(5);

// Exit codes of a child that could not make its own view of /media.
constexpr int kNoNamespace = 120;
constexpr int kNoMedia = 121;

// The program, started as root with `stick` mounted at /media/stick in a mount namespace of its
// own and a home folder in `dir`; killed when this goes, after the stick's disk has answered
// again (a thread of the program may wait on it where no signal reaches it).
class ProgramWithStick {
 public:
  ProgramWithStick(const std::string& dir, const std::string& stick) {
    // Made before the fork: the child only makes system calls until it runs the program.
    std::vector<std::string> env = {"HOME=" + dir + "/home",
                                    "XDG_CONFIG_HOME=" + dir + "/config",
                                    "XDG_DATA_HOME=" + dir + "/data",
                                    "XDG_STATE_HOME=" + dir + "/state",
                                    "XDG_CACHE_HOME=" + dir + "/cache",
                                    "XDG_RUNTIME_DIR=" + dir + "/run",
                                    "HOLVANTA_NO_WINDOW=1"};
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    for (const char* sub : {"/home", "/run"}) fs::create_directories(dir + sub);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = HV_PROGRAM;
    char* argv[] = {program.data(), nullptr};
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        ::_exit(kNoNamespace);
      }
      if (::mount("tmpfs", "/media", "tmpfs", 0, "size=64k") != 0 ||
          ::mkdir("/media/stick", 0755) != 0 ||
          ::mount(stick.c_str(), "/media/stick", nullptr, MS_BIND, nullptr) != 0) {
        ::_exit(kNoMedia);
      }
      ::execve(program.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ProgramWithStick(const ProgramWithStick&) = delete;
  ProgramWithStick& operator=(const ProgramWithStick&) = delete;
  ~ProgramWithStick() {
    if (out_ >= 0) ::close(out_);
  }

  // The first line the program writes, waited for until `deadline`; nothing when none came.
  std::optional<std::string> first_line(Clock::time_point deadline) {
    std::string got;
    while (out_ >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(out_, buf, sizeof(buf));
      if (n <= 0) return std::nullopt;
      got.append(buf, static_cast<size_t>(n));
      if (auto nl = got.find('\n'); nl != std::string::npos) return got.substr(0, nl);
    }
    return std::nullopt;
  }

  // The exit code of a program that has ended already; nothing while it runs.
  std::optional<int> ended() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Ends the program; `let_disk_answer` first lets the disk it may wait on answer.
  template <class F>
  void stop(F let_disk_answer) {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    let_disk_answer();
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// The launch session's answer to `command`, or nothing when it gave none.
std::optional<nlohmann::json> invoke(const std::string& launch_address,
                                     const std::string& command) {
  std::string rest = launch_address.substr(std::string("http://127.0.0.1:").size());
  httplib::Client client("127.0.0.1", std::stoi(rest.substr(0, rest.find('/'))));
  client.set_read_timeout(kAtOnce);
  auto launched = client.Get(rest.substr(rest.find('/')));
  if (!launched) return std::nullopt;
  std::string cookie = launched->get_header_value("Set-Cookie");
  auto res = client.Post("/invoke/" + command, {{"Cookie", cookie.substr(0, cookie.find(';'))}},
                         "{}", "application/json");
  if (!res || res->status != 200) return std::nullopt;
  return nlohmann::json::parse(res->body);
}

TEST(HungStickStart, TheProgramStartsAndListsDrivesWhileAMountedSticksDiskHangs) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a stick and a namespace of its own needs root";
  if (!fs::is_directory("/media")) GTEST_SKIP() << "this machine has no /media to mount over";
  if (auto why = testing::cannot_mount({"losetup", "mkfs.ext4"})) GTEST_SKIP() << *why;
  testing::TempFolder folder("hung-stick-start");
  testing::FaultyStick stick;
  if (auto why =
          stick.mount(testing::FaultyStick::Kind::kExt4, folder.path + "/stick", HV_FAULT_FS)) {
    GTEST_SKIP() << *why;
  }
  stick.hang();
  ProgramWithStick program(folder.path + "/pc", stick.at());
  Clock::time_point started = Clock::now();
  std::optional<std::string> address = program.first_line(started + kAtOnce);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  std::optional<int> ended = program.ended();
  std::optional<nlohmann::json> drives;
  if (address) drives = invoke(*address, "drives");
  program.stop([&] { stick.answer_again(); });
  if (ended == kNoNamespace || ended == kNoMedia) {
    GTEST_SKIP() << "cannot show the stick under /media in a mount namespace of its own";
  }
  ASSERT_TRUE(address) << "no launch address within 5 s while the stick's disk hangs";
  std::cout << "launch address after " << took.count() << " ms\n";
  EXPECT_TRUE(address->starts_with("http://127.0.0.1:")) << *address;
  ASSERT_TRUE(drives) << "the drive list did not answer";
  ASSERT_EQ(drives->size(), 2u) << *drives;
  EXPECT_EQ((*drives)[1]["root"], "D:\\") << *drives;
  // Where no udev keeps the stick's label, only its disk can tell it: until it does, the stick
  // goes by the name of its folder.
  if (!fs::exists("/run/udev/data")) {
    EXPECT_EQ((*drives)[1]["label"], "stick") << *drives;
  }
}

// What only a stick's disk can tell of it (no udev keeps it here) is not known while the disk
// hangs: the stick goes by its folder's name under a letter that is not remembered, and has no
// identity. Once the disk answers, the stick is known by its file system and keeps its letter.
TEST(HungStickStart, AStickIsKnownAndItsLetterRememberedOnlyOnceItsDiskAnswers) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a stick needs root";
  if (fs::exists("/run/udev/data")) GTEST_SKIP() << "udev keeps here what the disk would tell";
  if (auto why = testing::cannot_mount({"losetup", "mkfs.ext4"})) GTEST_SKIP() << *why;
  testing::TempFolder folder("hung-stick-letters");
  testing::FaultyStick stick;
  if (auto why = stick.mount(testing::FaultyStick::Kind::kExt4, folder.path + "/media/stick",
                             HV_FAULT_FS)) {
    GTEST_SKIP() << *why;
  }
  stick.hang();
  platform::HostOptions options = testing::own_host_options(folder.path);
  options.table_max_age = std::chrono::milliseconds(0);
  platform::HostMachine host(options);
  struct Seen {
    std::string root, label;
    std::optional<std::string> identity;
  };
  auto looked = std::async(std::launch::async, [&] {
    std::string root = host.windows_path(stick.at());
    return Seen{root, host.volume_label(root).value_or("?"), host.volume_identity(root)};
  });
  const bool at_once = looked.wait_for(kAtOnce) == std::future_status::ready;
  stick.answer_again();
  ASSERT_TRUE(at_once) << "the drives were not read within 5 s while the stick's disk hangs";
  Seen hung = looked.get();
  ASSERT_EQ(hung.root, "D:\\");
  EXPECT_EQ(hung.label, fs::path(stick.at()).filename()) << "the name of the stick's folder";
  EXPECT_EQ(hung.identity, std::nullopt);
  EXPECT_TRUE(platform::load_letters(options.letters_file).empty());

  std::optional<std::string> identity;
  ASSERT_TRUE(testing::eventually([&] {
    identity = host.volume_identity("D:\\");
    return identity.has_value();
  }));
  EXPECT_TRUE(identity->starts_with("uuid:")) << *identity;
  EXPECT_EQ(host.volume_label("D:\\").value_or("?"), "") << "its file system has no label";
  EXPECT_EQ(platform::load_letters(options.letters_file),
            (platform::LetterMemory{{*identity, 'D'}}));
}

}  // namespace
}  // namespace hv
