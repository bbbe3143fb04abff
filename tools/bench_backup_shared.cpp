/*
 * Times the two sides of a comparison: engine work runs in a forked child that sends its seconds
 * back through a pipe, a peer tool runs as a shell command. A side that fails ends the whole bench
 * with exit 1, so no caller gets a time from a failed run. The run number alone decides which side
 * goes first.
 */
#include "bench_backup_shared.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "engine/backup_run.h"

namespace bench {

std::string shell_quoted(const fs::path& p) {
  std::string out = "'";
  // A quote closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool have_program(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

size_t g_workers = 0;

Timed in_child(const std::function<double()>& body) {
  sync();
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  // Text still buffered here would be copied by fork and printed by both processes.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) std::exit(1);
  if (pid == 0) {
    close(fds[0]);
    double seconds = body();
    bool written = write(fds[1], &seconds, sizeof seconds) == static_cast<ssize_t>(sizeof seconds);
    std::fflush(nullptr);
    _exit(written ? 0 : 1);
  }
  // While the parent held this end open, a child that died before writing would leave the read
  // below waiting forever.
  close(fds[1]);
  Timed t;
  bool got = read(fds[0], &t.seconds, sizeof t.seconds) == static_cast<ssize_t>(sizeof t.seconds);
  close(fds[0]);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !got || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::cerr << "the engine's child process failed (wait status " << status << ")\n";
    std::exit(1);
  }
  // Linux gives ru_maxrss in KiB: 51200 becomes 50.0.
  t.peak_mb = usage.ru_maxrss / 1024.0;
  return t;
}

double timed_backup(size_t workers, hv::Job& job) {
  return seconds_of([&] {
    hv::AppState state = hv::new_app_state();
    state.job->with([](hv::Job& j) { j.running = true; });
    hv::run_backup(state, {}, hv::BackupOptions{workers});
    job = state.job->copy();
  });
}

Timed peer_run(const std::string& cmd, bool synced) {
  // Done before the clock starts, so writes left by the previous side are not charged to this one.
  if (synced) sync();
  Timed t;
  int rc = 0;
  t.seconds = seconds_of([&] { rc = std::system(cmd.c_str()); });
  if (rc != 0) {
    std::cerr << "failed: " << cmd << "\n";
    std::exit(1);
  }
  return t;
}

bool peer_first(int run) { return run % 2 == 1; }

void run_sides(int run, const std::function<void()>& engine, const std::function<void()>& peer) {
  if (peer_first(run)) {
    peer();
    engine();
  } else {
    engine();
    peer();
  }
}

std::string load_now() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace bench
