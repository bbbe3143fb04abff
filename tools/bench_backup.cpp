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
//          keeps no owners); needs root. --stick ext4|exfat takes one of the two;
//   share: the engine's first backup of a user's tree (8,000 files unless --files, 1 in 400 of
//          15 MiB) onto a Samba share of the bench's own on 127.0.0.1 mounted through GVfs,
//          against `rsync -rt` into the same GVfs folder, with the longest time the backup's
//          progress stood still; needs root, Samba and GVfs, and says which is missing.
// Each backup runs in a child process, so its peak resident memory is its own.
//   bench_backup [--runs N] [--files N] [--folders N] [--big-mb N] [--workers N]
//                [--case host|first|small|large|restore|stick|share|all] [--stick ext4|exfat|both]
//                [work-folder]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "bench_backup_shared.h"

namespace bench {
namespace {

constexpr const char* kUsage =
    "usage: bench_backup [--runs N] [--files N] [--folders N] [--big-mb N]"
    " [--workers N] [--case host|first|small|large|restore|stick|share|all] [--stick "
    "ext4|exfat|both] "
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
      o.files_given = true;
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
          o.which != "stick" && o.which != "first" && o.which != "share" && o.which != "all") {
        usage_exit();
      }
    } else if (flag) {
      usage_exit();
    } else if (is_number(argv[i]) && numbers < 2) {
      if (numbers == 0) o.files_given = true;
      (numbers++ == 0 ? o.files : o.folders) = positive_number(argv[i]);
    } else {
      o.work = argv[i];
    }
  }
  return o;
}

double resident_mb_now() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

void install_bench_machine(const fs::path& work) {
  bench::install_described_machine(work, R"({
    "drives": [{"letter": "C", "host": "pc/C", "kind": "fixed", "label": "Windows"},
               {"letter": "E", "host": "pc/E", "kind": "removable", "label": "Backup"}],
    "known_folders": {"Profile": "C:\\Users\\Ann", "Documents": "C:\\Users\\Ann\\Documents",
                      "RoamingAppData": "C:\\Users\\Ann\\AppData\\Roaming"},
    "env": {"SystemDrive": "C:", "USERNAME": "Ann"}})");
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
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
  if (o.which == "share" || o.which == "all") share_case(o, work, argv);
  fs::remove_all(work);
  return 0;
}
