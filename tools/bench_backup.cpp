// Times backups through the backup engine on a described machine against the usual copy tools
// on the same tree, in the same process, and prints the ratios and their medians:
//   small: a generated tree of small files, first and no-change backup against `rsync -a`;
//   large: four large files of varied content, first backup against `cp -r`.
// Each engine backup runs in a child process, so its peak resident memory is its own.
//   bench_backup [--runs N] [--files N] [--folders N] [--big-mb N] [--workers N]
//                [--case small|large|all] [work-folder]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "engine/backup_run.h"
#include "jobs/app_state.h"
#include "platform/described_machine.h"
#include "records/settings_file.h"

namespace fs = std::filesystem;
using bench::median;
using bench::seconds_of;

namespace {

constexpr long kBigFiles = 4;

struct Options {
  int runs = 5;
  long files = 100000;
  long folders = 10000;
  long big_mb = 256;
  size_t workers = 0;  // the engine's copy workers; 0: its own choice
  std::string which = "all";
  fs::path work = fs::temp_directory_path() / "hv-bench-backup";
};

struct Timed {
  double seconds = 0;
  double peak_mb = 0;  // the engine's peak resident memory; 0 for a peer tool
};

constexpr const char* kUsage =
    "usage: bench_backup [--runs N] [--files N] [--folders N] [--big-mb N]"
    " [--workers N] [--case small|large|all] [work-folder]\n"
    "       bench_backup [files] [folders] [work-folder]\n";

[[noreturn]] void usage_exit() {
  std::cerr << kUsage;
  std::exit(2);
}

long positive_number(const char* text) { return bench::positive_number(text, kUsage); }

bool is_number(const char* text) {
  return *text && std::strspn(text, "0123456789") == std::strlen(text);
}

// Flags, or the older positional form: numbers are files then folders, anything else the work
// folder.
Options parse(int argc, char** argv) {
  Options o;
  int numbers = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool flag = arg.starts_with("--");
    if (flag && i + 1 >= argc) usage_exit();
    if (arg == "--runs") {
      o.runs = static_cast<int>(positive_number(argv[++i]));
    } else if (arg == "--files") {
      o.files = positive_number(argv[++i]);
    } else if (arg == "--folders") {
      o.folders = positive_number(argv[++i]);
    } else if (arg == "--big-mb") {
      o.big_mb = positive_number(argv[++i]);
    } else if (arg == "--workers") {
      o.workers = static_cast<size_t>(positive_number(argv[++i]));
    } else if (arg == "--case") {
      o.which = argv[++i];
      if (o.which != "small" && o.which != "large" && o.which != "all") usage_exit();
    } else if (flag) {
      usage_exit();
    } else if (is_number(argv[i]) && numbers < 2) {
      (numbers++ == 0 ? o.files : o.folders) = positive_number(argv[i]);
    } else {
      o.work = argv[i];
    }
  }
  return o;
}

// The path in single quotes for the shell.
std::string shell_quoted(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool have_program(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

double resident_mb_now() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

void make_small_tree(const fs::path& root, long files, long folders) {
  for (long d = 0; d < folders; ++d) fs::create_directories(root / ("d" + std::to_string(d)));
  for (long i = 0; i < files; ++i) {
    fs::path p = root / ("d" + std::to_string(i % folders)) / ("file" + std::to_string(i) + ".txt");
    std::ofstream(p) << "content of file " << i << "\n";
  }
}

// Content that neither compresses nor reads as holes, so no layer can take a shortcut.
void make_big_files(const fs::path& root, long mb) {
  fs::create_directories(root);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (long f = 0; f < kBigFiles; ++f) {
    std::ofstream out(root / ("video" + std::to_string(f) + ".mp4"), std::ios::binary);
    for (long m = 0; m < mb; ++m) {
      for (auto& word : block) {  // splitmix64
        uint64_t z = (x += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        word = z ^ (z >> 31);
      }
      out.write(reinterpret_cast<const char*>(block.data()), block.size() * sizeof(uint64_t));
    }
  }
}

void install_bench_machine(const fs::path& work) {
  bench::install_described_machine(work, R"({
    "drives": [{"letter": "C", "host": "pc/C", "kind": "fixed", "label": "Windows"},
               {"letter": "E", "host": "pc/E", "kind": "removable", "label": "Backup"}],
    "known_folders": {"Profile": "C:\\Users\\Ann", "Documents": "C:\\Users\\Ann\\Documents",
                      "RoamingAppData": "C:\\Users\\Ann\\AppData\\Roaming"},
    "env": {"SystemDrive": "C:", "USERNAME": "Ann"}})");
}

// Backs up the one picked folder of the user folder into E:\<backup_folder>.
void use_settings(const std::string& picked, const std::string& backup_folder) {
  auto saved = hv::update_settings([&](hv::Settings& s) -> hv::Result<void> {
    s.mode = "pick";
    s.picked = {picked};
    s.dest = hv::Dest{"E:\\", "removable", "Backup", backup_folder};
    return {};
  });
  if (!saved) {
    std::cerr << "could not save the settings: " << saved.error() << "\n";
    std::exit(1);
  }
}

// Child side: one backup, checked for the expected count of new files; its time goes to `out`.
size_t g_workers = 0;

[[noreturn]] void backup_in_child(int out, const char* what, long expect_new) {
  hv::Job job;
  double seconds = seconds_of([&] {
    hv::AppState state = hv::new_app_state();
    state.job->with([](hv::Job& j) { j.running = true; });
    hv::run_backup(state, {}, hv::BackupOptions{g_workers});
    job = state.job->copy();
  });
  if (!job.result) {
    std::cerr << what << " failed: " << job.error.value_or("?") << "\n";
    _exit(1);
  }
  long copied = job.result->value("files_new", -1L);
  if (copied != expect_new) {
    std::cerr << what << " copied " << copied << " new files, expected " << expect_new << "\n";
    _exit(1);
  }
  bool written = write(out, &seconds, sizeof seconds) == static_cast<ssize_t>(sizeof seconds);
  _exit(written ? 0 : 1);
}

// One engine backup in a child process: the parent runs no engine code, so it holds no engine
// threads when it forks, and the child's peak memory is the backup's.
Timed engine_backup(const char* what, long expect_new) {
  sync();  // the previous step's writing is not charged to this one
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) std::exit(1);
  if (pid == 0) {
    close(fds[0]);
    backup_in_child(fds[1], what, expect_new);
  }
  close(fds[1]);
  Timed t;
  bool got = read(fds[0], &t.seconds, sizeof t.seconds) == static_cast<ssize_t>(sizeof t.seconds);
  close(fds[0]);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !got || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::exit(1);
  }
  t.peak_mb = usage.ru_maxrss / 1024.0;  // kilobytes on Linux
  return t;
}

Timed peer_run(const std::string& cmd) {
  sync();
  Timed t;
  int rc = 0;
  t.seconds = seconds_of([&] { rc = std::system(cmd.c_str()); });
  if (rc != 0) {
    std::cerr << "failed: " << cmd << "\n";
    std::exit(1);
  }
  return t;
}

// Odd runs let the peer go first, so the page cache favours neither side.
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

void small_case(const Options& o, const fs::path& work) {
  fs::path docs = work / "pc/C/Users/Ann/Documents";
  std::printf("\n== small files: %ld files in %ld folders, engine against rsync -a\n", o.files,
              o.folders);
  std::fflush(stdout);
  make_small_tree(docs, o.files, o.folders);
  bool rsync = have_program("rsync");
  if (!rsync) std::printf("rsync is not installed: timing the engine alone\n");

  std::vector<double> first_ratios, again_ratios, peaks;
  for (int run = 1; run <= o.runs; ++run) {
    std::string folder = "Small " + std::to_string(run);
    fs::path dst = work / ("rsync " + std::to_string(run));
    Timed first, again, peer_first_copy, peer_again;
    auto engine = [&] {
      use_settings("Documents", folder);
      first = engine_backup("first backup", o.files);
      again = engine_backup("no-change backup", 0);
    };
    auto peer = [&] {
      if (!rsync) return;
      std::string cmd =
          "rsync -a " + shell_quoted(docs.string() + "/") + " " + shell_quoted(dst.string() + "/");
      peer_first_copy = peer_run(cmd);
      peer_again = peer_run(cmd);
    };
    run_sides(run, engine, peer);
    peaks.push_back(first.peak_mb);
    std::printf("run %d (%s first)  first %.3f s", run, peer_first(run) ? "rsync" : "engine",
                first.seconds);
    if (rsync) {
      first_ratios.push_back(first.seconds / peer_first_copy.seconds);
      again_ratios.push_back(again.seconds / peer_again.seconds);
      std::printf(" / %.3f s = %.2f", peer_first_copy.seconds, first_ratios.back());
    }
    std::printf("   no-change %.3f s", again.seconds);
    if (rsync) std::printf(" / %.3f s = %.2f", peer_again.seconds, again_ratios.back());
    std::printf("   peak %.1f MB\n", first.peak_mb);
    std::fflush(stdout);
    fs::remove_all(work / "pc/E" / folder);
    fs::remove_all(dst);
  }
  if (rsync) {
    std::printf("median engine / rsync -a: first backup %.2f, no-change backup %.2f (%d runs)\n",
                median(first_ratios), median(again_ratios), o.runs);
  }
  std::printf("peak memory of a first backup: median %.1f MB, highest %.1f MB\n", median(peaks),
              *std::max_element(peaks.begin(), peaks.end()));
  fs::remove_all(docs);
}

void large_case(const Options& o, const fs::path& work) {
  fs::path big = work / "pc/C/Users/Ann/Big";
  std::printf("\n== large files: %ld files of %ld MB, engine against cp -r\n", kBigFiles, o.big_mb);
  std::fflush(stdout);
  make_big_files(big, o.big_mb);
  bool cp = have_program("cp");
  if (!cp) std::printf("cp is not installed: timing the engine alone\n");

  std::vector<double> speeds;
  for (int run = 1; run <= o.runs; ++run) {
    std::string folder = "Big " + std::to_string(run);
    fs::path dst = work / ("cp " + std::to_string(run));
    Timed engine_copy, peer_copy;
    auto engine = [&] {
      use_settings("Big", folder);
      engine_copy = engine_backup("large-file backup", kBigFiles);
    };
    auto peer = [&] {
      if (cp) peer_copy = peer_run("cp -r " + shell_quoted(big) + " " + shell_quoted(dst));
    };
    run_sides(run, engine, peer);
    double mb_per_s = kBigFiles * o.big_mb / engine_copy.seconds;
    std::printf("run %d (%s first)  engine %.3f s (%.0f MB/s)", run,
                peer_first(run) ? "cp" : "engine", engine_copy.seconds, mb_per_s);
    if (cp) {
      speeds.push_back(peer_copy.seconds / engine_copy.seconds);
      std::printf("   cp -r %.3f s   speed against cp %.2f", peer_copy.seconds, speeds.back());
    }
    std::printf("   peak %.1f MB\n", engine_copy.peak_mb);
    std::fflush(stdout);
    fs::remove_all(work / "pc/E" / folder);
    fs::remove_all(dst);
  }
  if (cp) std::printf("median speed against cp -r: %.2f (%d runs)\n", median(speeds), o.runs);
  fs::remove_all(big);
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  g_workers = o.workers;
  fs::path work = fs::absolute(o.work);
  bench::fresh_work_folder(work);
  fs::create_directories(work / "pc/C/Users/Ann/AppData/Roaming");
  fs::create_directories(work / "pc/E");
  install_bench_machine(work);
  std::printf("work folder %s, %d runs; engine backups run in child processes of a %.1f MB one\n",
              work.c_str(), o.runs, resident_mb_now());
  if (o.which != "large") small_case(o, work);
  if (o.which != "small") large_case(o, work);
  fs::remove_all(work);
  return 0;
}
