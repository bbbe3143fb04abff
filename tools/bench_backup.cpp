// Times backups against the usual copy tools on the same tree, in the same run, the sides taking
// turns going first, and prints the ratios and their medians:
//   host:  the first backup as the user runs it: the host machine, a tree of nested folders of
//          small files, the backup started through the page's bridge (start_backup) and
//          followed with job_status to the job's end; beside `rsync -a`, beside a floor (threads
//          that create, write and rename the same files) and beside the engine with one copy
//          worker; then the same tree backed up again through the bridge, copying nothing,
//          beside `rsync -a` onto its own copy, each side from cold caches (as root);
//   small: the engine alone on a described machine, first and no-change backup against
//          `rsync -a`;
//   large: four large files of varied content, first backup against `cp -r`;
//   restore: the host machine restoring a folder of the backup holding the host case's tree
//          into a new folder, against `cp -a` of the same folder;
//   stick: the engine's first backup of the small case's tree onto a file-system image on a
//          loop device, ext4 mounted by the kernel and exFAT through FUSE, as sticks are, each
//          side on a freshly made file system, against `rsync -a` (`rsync -rt` on exFAT, which
//          keeps no owners); needs root. --stick ext4|exfat takes one of the two.
// Each backup runs in a child process, so its peak resident memory is its own.
//   bench_backup [--runs N] [--files N] [--folders N] [--big-mb N] [--workers N]
//                [--case host|first|small|large|restore|stick|all] [--stick ext4|exfat|both]
//                [work-folder]
#include <fcntl.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include <thread>
#include <vector>

#include "bench_support.h"
#include "engine/backup_copy.h"
#include "engine/backup_run.h"
#include "engine/restore_run.h"
#include "jobs/app_state.h"
#include "lib/commands.h"
#include "platform/described/described_machine.h"
#include "platform/machine.h"
#include "records/settings_file.h"
#include "shell/app_context.h"
#include "shell/bridge.h"
#include "shell/embedded_assets.h"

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
  std::string stick = "both";  // the stick case's file systems: ext4, exfat or both
  fs::path work = fs::temp_directory_path() / "hv-bench-backup";
};

struct Timed {
  double seconds = 0;
  double peak_mb = 0;  // the engine's peak resident memory; 0 for a peer tool
};

constexpr const char* kUsage =
    "usage: bench_backup [--runs N] [--files N] [--folders N] [--big-mb N]"
    " [--workers N] [--case host|first|small|large|restore|stick|all] [--stick ext4|exfat|both] "
    "[work-folder]\n"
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
    } else if (arg == "--stick") {
      o.stick = argv[++i];
      if (o.stick != "ext4" && o.stick != "exfat" && o.stick != "both") usage_exit();
    } else if (arg == "--case") {
      o.which = argv[++i];
      if (o.which != "host" && o.which != "small" && o.which != "large" && o.which != "restore" &&
          o.which != "stick" && o.which != "first" && o.which != "all") {
        usage_exit();
      }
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
    s.dest = hv::Dest{"E:\\", hv::PlaceKind::kRemovable, "Backup", backup_folder};
    return {};
  });
  if (!saved) {
    std::cerr << "could not save the settings: " << saved.error() << "\n";
    std::exit(1);
  }
}

size_t g_workers = 0;

// One child process running `body`, which gives its seconds: the parent runs no engine code, so
// it holds no engine threads when it forks, and the child's peak memory is the body's.
Timed in_child(const std::function<double()>& body) {
  sync();
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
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
  t.peak_mb = usage.ru_maxrss / 1024.0;
  return t;
}

// The seconds of one run_backup with `workers` copy workers; `job` gets the job as it ended.
double timed_backup(size_t workers, hv::Job& job) {
  return seconds_of([&] {
    hv::AppState state = hv::new_app_state();
    state.job->with([](hv::Job& j) { j.running = true; });
    hv::run_backup(state, {}, hv::BackupOptions{workers});
    job = state.job->copy();
  });
}

// One engine backup in a child process, checked for the expected count of new files.
Timed engine_backup(const char* what, long expect_new) {
  return in_child([&] {
    hv::Job job;
    double seconds = timed_backup(g_workers, job);
    if (!job.result) {
      std::cerr << what << " failed: " << job.error.value_or("?") << "\n";
      _exit(1);
    }
    long copied = job.result->value("files_new", -1L);
    if (copied != expect_new) {
      std::cerr << what << " copied " << copied << " new files, expected " << expect_new << "\n";
      _exit(1);
    }
    return seconds;
  });
}

// Runs a shell command and times it; with `synced`, the system writes out what it holds first.
Timed peer_run(const std::string& cmd, bool synced = true) {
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

std::string load_now();

// An image on a loop device, given a fresh file system and mounted on drive E's host folder for
// each side of each run.
class StickImage {
 public:
  StickImage(const fs::path& work, bool exfat) : at_(work / "pc/E"), exfat_(exfat) {
    fs::path image = work / (exfat ? "exfat.img" : "ext4.img");
    std::ofstream(image).close();
    fs::resize_file(image, 4ull << 30);  // sparse
    FILE* p = popen(("losetup -f --show " + shell_quoted(image)).c_str(), "r");
    char line[256] = {};
    if (!p || !std::fgets(line, sizeof line, p)) std::exit(1);
    pclose(p);
    loop_ = line;
    loop_.erase(loop_.find_last_not_of('\n') + 1);
    image_ = image;
  }
  ~StickImage() {
    unmount();
    run("losetup -d " + loop_);
    fs::remove(image_);
  }
  void fresh() {
    unmount();
    run(exfat_ ? "mkfs.exfat " + loop_ + " >/dev/null" : "mkfs.ext4 -q -F " + loop_);
    run(exfat_ ? "mount.exfat-fuse " + loop_ + " " + shell_quoted(at_)
               : "mount " + loop_ + " " + shell_quoted(at_));
    mounted_ = true;
  }
  void unmount() {
    if (mounted_) run("umount " + shell_quoted(at_));
    mounted_ = false;
  }

 private:
  static void run(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) {
      std::cerr << "failed: " << cmd << "\n";
      std::exit(1);
    }
  }
  fs::path at_, image_;
  std::string loop_;
  bool exfat_;
  bool mounted_ = false;
};

void stick_case(const Options& o, const fs::path& work) {
  if (geteuid() != 0 || !have_program("mount.exfat-fuse") || !have_program("rsync")) {
    std::printf("\n== sticks: skipped (needs root, mount.exfat-fuse and rsync)\n");
    return;
  }
  fs::path docs = work / "pc/C/Users/Ann/Documents";
  make_small_tree(docs, o.files, o.folders);
  std::printf("load at start (1, 5, 15 min): %s\n", load_now().c_str());
  for (bool exfat : {false, true}) {
    if (o.stick != "both" && (o.stick == "exfat") != exfat) continue;
    std::printf("\n== stick (%s image): %ld files in %ld folders, engine against %s\n",
                exfat ? "exFAT" : "ext4", o.files, o.folders, exfat ? "rsync -rt" : "rsync -a");
    std::fflush(stdout);
    StickImage stick(work, exfat);
    std::vector<double> ratios;
    for (int run = 1; run <= o.runs; ++run) {
      // Each side, then the time until the stick holds what it wrote (sync -f): a stick may be
      // pulled as soon as a copy says it is done.
      Timed engine_copy, peer_copy, engine_sync, peer_sync;
      const std::string sync = "sync -f " + shell_quoted(work / "pc/E");
      auto engine = [&] {
        stick.fresh();
        use_settings("Documents", "Stick");
        engine_copy = engine_backup("stick backup", o.files);
        engine_sync = peer_run(sync, false);
      };
      auto peer = [&] {
        stick.fresh();
        peer_copy = peer_run(std::string(exfat ? "rsync -rt " : "rsync -a ") +
                             shell_quoted(docs.string() + "/") + " " +
                             shell_quoted((work / "pc/E/rsync").string() + "/"));
        peer_sync = peer_run(sync, false);
      };
      run_sides(run, engine, peer);
      ratios.push_back(engine_copy.seconds / peer_copy.seconds);
      std::printf(
          "run %d (%s first)  engine %.3f s / rsync %.3f s = %.2f   then sync -f: engine %.3f s, "
          "rsync %.3f s\n",
          run, peer_first(run) ? "rsync" : "engine", engine_copy.seconds, peer_copy.seconds,
          ratios.back(), engine_sync.seconds, peer_sync.seconds);
      std::fflush(stdout);
    }
    std::printf("median engine / rsync: %.2f (%d runs)\n", median(ratios), o.runs);
  }
  std::printf("load at end (1, 5, 15 min): %s\n", load_now().c_str());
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

// The host case: the program's own machine, settings and bridge, in a folder of the bench's.
struct HostTree {
  fs::path home;  // $HOME of the backup's child processes; the files are in home/src
  fs::path dest;  // the backup place, a folder
  long files = 0;
  long folders = 0;
};

// Folder n of the tree, nested two deep as user folders are.
std::string host_folder(long n) { return "d" + std::to_string(n / 100) + "/e" + std::to_string(n); }
std::string host_file(long i, long folders) {
  return host_folder(i % folders) + "/file" + std::to_string(i) + ".txt";
}
std::string host_content(long i) { return "content of file " + std::to_string(i) + "\n"; }

void make_host_tree(const HostTree& t) {
  for (long d = 0; d < t.folders; ++d) fs::create_directories(t.home / "src" / host_folder(d));
  for (long i = 0; i < t.files; ++i)
    std::ofstream(t.home / "src" / host_file(i, t.folders)) << host_content(i);
}

// Windows path text of a host path on the host machine, where C: is "/".
std::string windows_of(const fs::path& host) {
  std::string out = "C:";
  for (char c : host.string()) out += c == '/' ? '\\' : c;
  return out;
}

// Child side: the host machine as the program makes it, with the bench's home folder.
void become_host_program(const HostTree& t, const std::string& backup_folder) {
  setenv("HOME", t.home.c_str(), 1);
  for (const char* name : {"HOLVANTA_PC", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    unsetenv(name);
  }
  auto m = hv::platform::machine_from_environment();
  if (!m) {
    std::cerr << m.error() << "\n";
    _exit(1);
  }
  hv::platform::install_machine(std::move(*m));
  auto saved = hv::update_settings([&](hv::Settings& s) -> hv::Result<void> {
    s.mode = "pick";
    s.picked = {"src"};
    s.dest = hv::Dest{windows_of(t.dest), hv::PlaceKind::kFolder, "dest", backup_folder};
    s.setup_done = true;
    s.terms_accepted = true;
    return {};
  });
  if (!saved) {
    std::cerr << "could not save the settings: " << saved.error() << "\n";
    _exit(1);
  }
}

void check_first_backup(const hv::Job& job, const char* what, long expect_new) {
  long copied = job.result ? job.result->value("files_new", -1L) : -1;
  if (copied != expect_new) {
    std::cerr << what << ": " << job.error.value_or("") << " copied " << copied
              << " new files, expected " << expect_new << "\n";
    _exit(1);
  }
}

// A backup of the tree already backed up: it must copy nothing.
void check_no_change(const hv::Job& job) {
  long copied = job.result ? job.result->value("files_new", -1L) : -1;
  long changed = job.result ? job.result->value("files_changed", -1L) : -1;
  if (copied != 0 || changed != 0) {
    std::cerr << "no-change backup: " << job.error.value_or("") << " copied " << copied
              << " new and " << changed << " changed files, expected none\n";
    _exit(1);
  }
}

// The page's way: start_backup through the bridge, then job_status until the job has ended.
// The page waits 700 ms between polls; this polls every 10 ms so the end is seen when it comes.
// With `again`, the tree was backed up into `backup_folder` before and nothing may be copied.
double bridge_backup(const HostTree& t, const std::string& backup_folder, bool again = false) {
  become_host_program(t, backup_folder);
  hv::AppState state = hv::new_app_state();
  hv::AppContext context = hv::build_app_context(hv::built_page());
  hv::Dispatcher dispatcher{hv::app_commands(state)};
  hv::Bridge bridge(context, dispatcher);
  if (!bridge.start()) _exit(1);
  std::string origin = bridge.origin();
  httplib::Client client("127.0.0.1", std::stoi(origin.substr(origin.rfind(':') + 1)));
  client.set_read_timeout(std::chrono::hours(1));
  auto opened = client.Get(bridge.launch_address().substr(origin.size()));
  if (!opened) _exit(1);
  std::string cookie = opened->get_header_value("Set-Cookie");
  cookie = cookie.substr(0, cookie.find(';'));
  auto invoke = [&](const std::string& command) {
    auto res = client.Post("/invoke/" + command, {{"Cookie", cookie}}, "{}", "application/json");
    if (!res || res->status != 200) {
      std::cerr << command << " failed: " << (res ? res->body : "no answer") << "\n";
      _exit(1);
    }
    return nlohmann::json::parse(res->body);
  };
  nlohmann::json job;
  double seconds = seconds_of([&] {
    invoke("start_backup");
    for (;;) {
      job = invoke("job_status")["job"];
      if (!job["running"].get<bool>()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  hv::Job ended = state.job->copy();
  if (again) {
    check_no_change(ended);
  } else {
    check_first_backup(ended, "first backup through the bridge", t.files);
  }
  return seconds;
}

// The engine's run_backup on the host machine with the given copy workers.
double direct_backup(const HostTree& t, const std::string& backup_folder, size_t workers) {
  become_host_program(t, backup_folder);
  hv::Job job;
  double seconds = timed_backup(workers, job);
  check_first_backup(job, "first backup", t.files);
  return seconds;
}

// The floor: 8 threads that make the same folders and files, each file written under a
// partial name and renamed, taking the files folder by folder as the backup's list does.
Timed floor_copy(const HostTree& t, const fs::path& dst) {
  sync();
  Timed out;
  out.seconds = seconds_of([&] {
    for (long d = 0; d < t.folders; ++d) fs::create_directories(dst / host_folder(d));
    std::vector<long> order;  // the files of one folder one after another
    for (long d = 0; d < t.folders; ++d) {
      for (long i = d; i < t.files; i += t.folders) order.push_back(i);
    }
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t k; (k = next.fetch_add(1)) < order.size();) {
        long i = order[k];
        std::string name = (dst / host_file(i, t.folders)).string();
        std::string partial = name + ".partial";
        int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        std::string text = host_content(i);
        if (fd < 0 || ::write(fd, text.data(), text.size()) < 0 || ::close(fd) != 0 ||
            ::rename(partial.c_str(), name.c_str()) != 0) {
          std::perror("floor");
          std::exit(1);
        }
      }
    };
    std::vector<std::thread> threads;
    for (int n = 0; n < 8; ++n) threads.emplace_back(work);
    for (auto& th : threads) th.join();
  });
  return out;
}

std::string load_now() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Cold caches: the system writes out what it holds and forgets what it read, so each side reads
// the trees from the disk. Only root may ask; otherwise the caches stay as they are.
bool drop_caches() {
  sync();
  std::ofstream out("/proc/sys/vm/drop_caches");
  out << "3\n";
  out.flush();
  return bool(out);
}

void host_case(const Options& o, const fs::path& work) {
  HostTree t{work / "host/home", work / "host/dest", o.files, o.folders};
  std::printf(
      "\n== host machine: %ld files in %ld nested folders, first backup started through the "
      "bridge and followed to the job's end, against rsync -a, the floor and one copy worker\n",
      o.files, o.folders);
  std::printf("load at start (1, 5, 15 min): %s\n", load_now().c_str());
  std::fflush(stdout);
  make_host_tree(t);
  fs::create_directories(t.dest);
  bool rsync = have_program("rsync");
  if (!rsync) std::printf("rsync is not installed: no rsync side\n");
  fs::path src = t.home / "src";

  bool cold = drop_caches();
  if (!cold) std::printf("caches cannot be dropped (needs root): no-change backups run warm\n");
  std::vector<double> to_rsync, to_floor, one_to_many, peaks, again_to_rsync;
  for (int run = 1; run <= o.runs; ++run) {
    std::string folder = "Backup " + std::to_string(run);
    std::string one_folder = "One " + std::to_string(run);
    fs::path rsync_dst = work / ("host/rsync " + std::to_string(run));
    fs::path floor_dst = work / ("host/floor " + std::to_string(run));
    Timed engine, one, peer, floor;
    std::vector<std::function<void()>> sides = {
        [&] { engine = in_child([&] { return bridge_backup(t, folder); }); },
        [&] {
          if (rsync) {
            peer = peer_run("rsync -a " + shell_quoted(src.string() + "/") + " " +
                            shell_quoted(rsync_dst.string() + "/"));
          }
        },
        [&] { floor = floor_copy(t, floor_dst); },
        [&] { one = in_child([&] { return direct_backup(t, one_folder, 1); }); },
    };
    // Each run lets another side go first, so the page cache favours none.
    std::rotate(sides.begin(), sides.begin() + (run - 1) % sides.size(), sides.end());
    for (auto& side : sides) side();
    peaks.push_back(engine.peak_mb);
    to_floor.push_back(engine.seconds / floor.seconds);
    one_to_many.push_back(one.seconds / engine.seconds);
    std::printf("run %d  backup %.3f s  floor %.3f s = %.2f", run, engine.seconds, floor.seconds,
                to_floor.back());
    if (rsync) {
      to_rsync.push_back(engine.seconds / peer.seconds);
      std::printf("  rsync -a %.3f s = %.2f", peer.seconds, to_rsync.back());
    }
    std::printf("  one worker %.3f s = %.2f times  peak %.1f MB\n", one.seconds, one_to_many.back(),
                engine.peak_mb);
    // The same tree backed up again onto what each side copied, from cold caches.
    Timed again, peer_again;
    run_sides(
        run,
        [&] {
          drop_caches();
          again = in_child([&] { return bridge_backup(t, folder, true); });
        },
        [&] {
          if (!rsync) return;
          drop_caches();
          peer_again = peer_run("rsync -a " + shell_quoted(src.string() + "/") + " " +
                                shell_quoted(rsync_dst.string() + "/"));
        });
    std::printf("run %d  no-change backup (%s first) %.3f s", run,
                peer_first(run) ? "rsync" : "backup", again.seconds);
    if (rsync) {
      again_to_rsync.push_back(again.seconds / peer_again.seconds);
      std::printf("  rsync -a %.3f s = %.2f", peer_again.seconds, again_to_rsync.back());
    }
    std::printf("  load %s\n", load_now().c_str());
    std::fflush(stdout);
    for (const fs::path& p : {t.dest / folder, t.dest / one_folder, rsync_dst, floor_dst}) {
      fs::remove_all(p);
    }
  }
  std::printf("median first backup / floor %.2f", median(to_floor));
  if (rsync) std::printf(", / rsync -a %.2f", median(to_rsync));
  std::printf("; one worker / default workers %.2f (%d runs, %zu default workers)\n",
              median(one_to_many), o.runs, hv::default_copy_workers());
  if (rsync) {
    std::printf("median no-change backup / rsync -a %.2f (%s caches)\n", median(again_to_rsync),
                cold ? "cold" : "warm");
  }
  std::printf("peak memory of the bridge's process: median %.1f MB\n", median(peaks));
  std::printf("load at end (1, 5, 15 min): %s\n", load_now().c_str());
  fs::remove_all(work / "host");
}

// The engine's run_restore on the host machine: the backup's folder `item` into `into`.
double direct_restore(const HostTree& t, const std::string& backup_folder, const fs::path& item,
                      const fs::path& into) {
  become_host_program(t, backup_folder);
  hv::Job job;
  double seconds = seconds_of([&] {
    hv::AppState state = hv::new_app_state();
    state.job->with([](hv::Job& j) { j.running = true; });
    hv::run_restore(state, windows_of(item), "src", windows_of(into));
    job = state.job->copy();
  });
  long restored = job.result ? job.result->value("files", -1L) : -1;
  if (restored != t.files) {
    std::cerr << "restore: " << job.error.value_or("") << " restored " << restored
              << " files, expected " << t.files << "\n";
    _exit(1);
  }
  return seconds;
}

// Only the host case's first backup through the bridge, each run then timing `sync -f` of the
// backup folder: what the disk still had to take. Builds compared run it in turns.
void first_case(const Options& o, const fs::path& work) {
  HostTree t{work / "host/home", work / "host/dest", o.files, o.folders};
  std::printf(
      "\n== host machine: first backup of %ld files in %ld nested folders through the "
      "bridge, then sync -f of the backup folder\n",
      o.files, o.folders);
  std::printf("load at start (1, 5, 15 min): %s\n", load_now().c_str());
  std::fflush(stdout);
  make_host_tree(t);
  fs::create_directories(t.dest);
  std::vector<double> runs, held;
  for (int run = 1; run <= o.runs; ++run) {
    std::string folder = "Backup " + std::to_string(run);
    Timed engine = in_child([&] { return bridge_backup(t, folder); });
    Timed synced = peer_run("sync -f " + shell_quoted(t.dest / folder), false);
    runs.push_back(engine.seconds);
    held.push_back(engine.seconds + synced.seconds);
    std::printf("run %d  backup %.3f s  then sync -f %.3f s  peak %.1f MB\n", run, engine.seconds,
                synced.seconds, engine.peak_mb);
    std::fflush(stdout);
    fs::remove_all(t.dest / folder);
  }
  std::printf("median first backup %.3f s, until the disk holds it %.3f s\n", median(runs),
              median(held));
  std::printf("load at end (1, 5, 15 min): %s\n", load_now().c_str());
  fs::remove_all(work / "host");
}

void restore_case(const Options& o, const fs::path& work) {
  HostTree t{work / "restore/home", work / "restore/dest", o.files, o.folders};
  const std::string backup_folder = "Backup";
  fs::path item = t.dest / backup_folder / "src";
  fs::path into = work / "restore/into";
  std::printf(
      "\n== restore on the host machine: %ld files in %ld nested folders into a new folder, "
      "against cp -a (%zu copy workers)\n",
      o.files, o.folders, hv::default_copy_workers());
  std::printf("load at start (1, 5, 15 min): %s\n", load_now().c_str());
  std::fflush(stdout);
  make_host_tree(HostTree{t.dest / backup_folder, t.dest, o.files, o.folders});
  fs::create_directories(t.home);
  bool cp = have_program("cp");
  if (!cp) std::printf("cp is not installed: timing the restore alone\n");

  std::vector<double> ratios;
  for (int run = 1; run <= o.runs; ++run) {
    fs::path cp_dst = work / ("restore/cp " + std::to_string(run));
    fs::create_directories(into);
    Timed restored, peer;
    auto engine = [&] {
      restored = in_child([&] { return direct_restore(t, backup_folder, item, into); });
    };
    auto copy = [&] {
      if (cp) peer = peer_run("cp -a " + shell_quoted(item) + " " + shell_quoted(cp_dst));
    };
    run_sides(run, engine, copy);
    std::printf("run %d (%s first)  restore %.3f s", run, peer_first(run) ? "cp" : "restore",
                restored.seconds);
    if (cp) {
      ratios.push_back(restored.seconds / peer.seconds);
      std::printf("   cp -a %.3f s = %.2f", peer.seconds, ratios.back());
    }
    std::printf("   peak %.1f MB\n", restored.peak_mb);
    std::fflush(stdout);
    fs::remove_all(into);
    fs::remove_all(cp_dst);
  }
  if (cp) std::printf("median restore / cp -a: %.2f (%d runs)\n", median(ratios), o.runs);
  std::printf("load at end (1, 5, 15 min): %s\n", load_now().c_str());
  fs::remove_all(work / "restore");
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
  if (o.which == "host" || o.which == "all") host_case(o, work);
  if (o.which == "first") first_case(o, work);
  if (o.which == "small" || o.which == "all") small_case(o, work);
  if (o.which == "large" || o.which == "all") large_case(o, work);
  if (o.which == "restore" || o.which == "all") restore_case(o, work);
  if (o.which == "stick" || o.which == "all") stick_case(o, work);
  fs::remove_all(work);
  return 0;
}
