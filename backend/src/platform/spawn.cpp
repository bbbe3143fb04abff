/*
 * Starts a program with posix_spawnp, reads what it writes and reaps it, all against one deadline.
 * run_program drains the pipes through read_pipes first and calls waitpid only afterwards, since a
 * program stuck writing to a full pipe would never exit. A late program is killed and then still
 * waited for, so no zombie stays behind. program_installed answers beforehand whether there is
 * anything to start.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

extern char** environ;

namespace hv::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left before `deadline`, for poll: -1 (no limit) without one, 0 once it passed.
int ms_left(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
  // Part of a millisecond is cut off, so 0.4 ms left gives 0 and counts as passed.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads both pipes (-1 for none) to their ends, or until the deadline: false when it passed.
bool read_pipes(int out_fd, int err_fd, ProgramResult& result,
                const std::optional<Clock::time_point>& deadline) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* texts[2] = {&result.output, &result.errors};
  // poll ignores an entry whose descriptor is negative, so an ended stream drops out and the loop
  // stops when both have.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    int wait = ms_left(deadline);
    // Checked on every round, so a program that writes without pause cannot outlast the deadline.
    if (wait == 0) return false;
    int ready = ::poll(fds, 2, wait);
    if (ready < 0 && errno != EINTR) return false;
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
      if (n > 0) {
        texts[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // its end (or a failure): closed by the caller
      }
    }
  }
  return true;
}

}  // namespace

std::optional<ProgramResult> run_program(const std::vector<std::string>& argv, bool capture_output,
                                         int timeout_ms, bool capture_errors) {
  if (argv.empty() || !program_installed(argv[0])) return std::nullopt;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // A pipe for each stream asked for; the others go to /dev/null.
  int pipes[2][2] = {{-1, -1}, {-1, -1}};
  const bool wanted[2] = {capture_output, capture_errors};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  for (int i = 0; i < 2; ++i) {
    // Close-on-exec keeps these pipe ends out of the program; the dup2 copies on 1 and 2 do not
    // inherit the flag.
    if (wanted[i] && ::pipe2(pipes[i], O_CLOEXEC) == 0) {
      posix_spawn_file_actions_adddup2(&actions, pipes[i][1], i + 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, i + 1, "/dev/null", O_WRONLY, 0);
    }
  }
  pid_t pid;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  for (auto& p : pipes) {
    // The program's copies must be the last writers: an end left open here would keep read from
    // ever returning 0.
    if (p[1] >= 0) ::close(p[1]);
  }
  auto close_reading = [&] {
    for (auto& p : pipes) {
      if (p[0] >= 0) ::close(p[0]);
    }
  };
  if (rc != 0) {
    close_reading();
    return std::nullopt;
  }
  std::optional<Clock::time_point> deadline;
  if (timeout_ms > 0) deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  ProgramResult result;
  bool in_time = read_pipes(pipes[0][0], pipes[1][0], result, deadline);
  close_reading();
  int status = 0;
  for (;;) {
    // With a deadline waitpid only looks, and the loop sleeps 50 ms between looks; without one it
    // blocks. A late read skips straight to the kill.
    pid_t done = in_time ? ::waitpid(pid, &status, deadline ? WNOHANG : 0) : 0;
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (!in_time || ms_left(deadline) == 0) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      result.exit_code = -1;
      return result;
    }
    if (deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool program_installed(const std::string& name) {
  // A name with a slash is a path already and is tested as given, not searched for.
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace hv::platform
