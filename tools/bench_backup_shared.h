// What the cases of bench_backup share: its options, child processes, timed peers and the
// order the sides take; and the cases themselves, each printing its own section.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "bench_support.h"
#include "jobs/app_state.h"

namespace bench {

struct Options {
  int runs = 5;
  long files = 100000;
  bool files_given = false;  // --files was given; a case may have its own default
  long folders = 10000;
  long big_mb = 256;
  size_t workers = 0;  // the engine's copy workers; 0: its own choice
  std::string which = "all";
  std::string stick = "both";  // the stick case's file systems: ext4, exfat or both
  fs::path work = fs::temp_directory_path() / "hv-bench-backup";
};

struct Timed {
  double seconds = 0;
  double peak_mb = 0;  // the engine's peak resident memory; 0 for a peer tool
};

// The copy workers of the described machine's engine backups (--workers); 0: the engine's own
// choice.
extern size_t g_workers;

// The path in single quotes for the shell.
std::string shell_quoted(const fs::path& p);

bool have_program(const char* name);

// One child process running `body`, which gives its seconds: the parent runs no engine code, so
// it holds no engine threads when it forks, and the child's peak memory is the body's.
Timed in_child(const std::function<double()>& body);

// The seconds of one run_backup with `workers` copy workers; `job` gets the job as it ended.
double timed_backup(size_t workers, hv::Job& job);

// Runs a shell command and times it; with `synced`, the system writes out what it holds first.
Timed peer_run(const std::string& cmd, bool synced = true);

// Odd runs let the peer go first, so the page cache favours neither side.
bool peer_first(int run);

void run_sides(int run, const std::function<void()>& engine, const std::function<void()>& peer);

// The system's load averages over 1, 5 and 15 minutes.
std::string load_now();

// The cases on the host machine (bench_backup_host.cpp).
void host_case(const Options& o, const fs::path& work);
void first_case(const Options& o, const fs::path& work);
void restore_case(const Options& o, const fs::path& work);

// The cases on the described machine (bench_backup_described.cpp).
void small_case(const Options& o, const fs::path& work);
void large_case(const Options& o, const fs::path& work);
void stick_case(const Options& o, const fs::path& work);

// The case on a Samba share through GVfs (bench_backup_share.cpp); runs the bench again with
// `argv` on a D-Bus session of its own.
void share_case(const Options& o, const fs::path& work, char** argv);

}  // namespace bench
