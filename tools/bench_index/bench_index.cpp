// Times the search index on a large backup: builds a described PC whose E:
// drive holds a backup of --files files (a current copy and --sets sets of older copies, every file
// empty), builds the index through the same call the file search uses, then times find_files
// queries.
//
//   bench_index [--files 1000000] [--sets 3] [--set-files 20000] [--builds 5] [--dir DIR]
//   bench_index --after-backup [--files 1000000] [--dir DIR]
//
// With --after-backup the files are on the PC instead and the program backs them up, as a user's
// first backup: then the first find_files after it is timed, as the page sends it once the job
// ends, and again after a second backup that copies 100 new and 100 changed files and moves 100
// deleted ones aside. Each backup is the whole run on this thread, timed too. Where the index is
// made from a run's changes after its job has ended, the time until it is at hand is told.
//
// Each build is followed by an updatedb run over the same backup folder, when updatedb is
// installed, for a peer to compare the build time with.
//
// With --dir the PC is made in DIR and kept, and a later run with the same DIR reuses its files
// (the counts must then be the same); without it a temporary folder is used and removed.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "caches/caches.h"
#include "engine/backup_run.h"
#include "engine/home_files.h"
#include "engine/search_index.h"
#include "platform/described/described_machine.h"
#include "platform/files.h"
#include "records/settings_file.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

long current_rss_kib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The relative path of file number i: 25 files a folder, spread over four top folders, with names
// of a few kinds, as a user's documents, pictures and music would give.
std::string rel_of(uint64_t i) {
  static const char* const kTops[] = {"Documents", "Pictures", "Music", "Desktop"};
  uint64_t dir = i / 25;
  std::string rel = std::string(kTops[dir % 4]) + "\\Projects " + std::to_string(2015 + dir % 9) +
                    "\\Folder " + std::to_string(dir / 36) + "\\Part " + std::to_string(dir % 36) +
                    "\\";
  std::string n = std::to_string(i);
  switch (i % 5) {
    case 0:
      return rel + "Report " + n + ".docx";
    case 1:
      return rel + "IMG_" + n + ".JPG";
    case 2:
      return rel + "notes-" + n + ".txt";
    case 3:
      return rel + "Budget " + n + ".xlsx";
    default:
      return rel + "Song " + n + ".mp3";
  }
}

std::string host_rel(std::string rel) {
  std::replace(rel.begin(), rel.end(), '\\', '/');
  return rel;
}

// Creates an empty file with a last-write time of its own; folders as needed.
void touch(const std::string& host, int64_t mtime) {
  int fd = ::open(host.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    fd = ::open(host.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  }
  if (fd < 0) {
    std::perror(host.c_str());
    std::exit(1);
  }
  timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ::futimens(fd, times);
  ::close(fd);
}

struct Options {
  uint64_t files = 1'000'000;
  uint64_t sets = 3;
  uint64_t set_files = 20'000;
  int builds = 5;
  std::string dir;
  bool after_backup = false;
};

// updatedb from PATH, or "" when it is not installed.
std::string updatedb_program() {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin"}) {
    std::string path = std::string(dir) + "/updatedb";
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// One updatedb run over `tree` into a fresh database (an old one would let it skip folders),
// nothing pruned; its wall time in ms.
double time_updatedb(const std::string& program, const std::string& tree, const std::string& dir) {
  std::string db = dir + "/updatedb.db";
  std::filesystem::remove(db);
  std::vector<std::string> args = {
      program, "--require-visibility", "0",  "--prunepaths", "", "--prunefs", "", "--prunenames",
      "",      "--database-root",      tree, "--output",     db};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = 0;
  int status = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0 ||
      ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "updatedb failed on %s\n", tree.c_str());
    std::exit(1);
  }
  double ms = ms_since(start);
  std::filesystem::remove(db);
  return ms;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--files") {
      o.files = std::stoull(next());
    } else if (a == "--sets") {
      o.sets = std::stoull(next());
    } else if (a == "--set-files") {
      o.set_files = std::stoull(next());
    } else if (a == "--builds") {
      o.builds = std::max(1, std::stoi(next()));
    } else if (a == "--dir") {
      o.dir = next();
    } else if (a == "--after-backup") {
      o.after_backup = true;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      std::exit(2);
    }
  }
  if (!o.after_backup && o.sets * o.set_files > o.files) {
    std::fprintf(stderr, "the sets hold more files than --files\n");
    std::exit(2);
  }
  return o;
}

// One backup on this thread, as the job thread runs it; its time in ms.
double time_backup() {
  hv::AppState state = hv::new_app_state();
  state.job->with([](hv::Job& j) { j.running = true; });
  auto start = Clock::now();
  hv::run_backup(state, {}, {});
  double ms = ms_since(start);
  hv::Job job = state.job->copy();
  if (!job.result) {
    std::fprintf(stderr, "the backup failed: %s\n", job.error.value_or("").c_str());
    std::exit(1);
  }
  return ms;
}

// The first find_files after a backup, as the page sends it when the job ends, then the next.
void time_first_search(const char* what, double backup_ms) {
  const char* query = "report 1234";
  auto first_at = Clock::now();
  auto first = hv::find_files(query);
  double first_ms = ms_since(first_at);
#if __has_include("engine/run_changes.h")
  // The index the run's changes make after its job: as the page asks again until it is whole.
  auto coming_at = Clock::now();
  hv::search_index_slot().wait_while_coming();
  std::printf("%-22s index at hand %.1f ms after the first find_files (complete %s)\n", what,
              ms_since(coming_at), first ? (*first)["complete"].dump().c_str() : "-");
#endif
  auto second_at = Clock::now();
  auto second = hv::find_files(query);
  double second_ms = ms_since(second_at);
  if (!first || !second) {
    std::fprintf(stderr, "%s\n", (first ? second : first).error().c_str());
    std::exit(1);
  }
  std::printf(
      "%-22s backup %.1f s; first find_files %.1f ms (total %s), second %.1f ms; peak resident "
      "so far %.1f MiB\n",
      what, backup_ms / 1000, first_ms, (*first)["total"].dump().c_str(), second_ms,
      peak_rss_kib() / 1024.0);
}

// The PC holds --files files; two backups, each followed by the searches the page sends.
int bench_after_backup(const Options& opt, const std::string& dir) {
  const std::string pc = dir + "/C/Users/Ann/";
  const std::string backup = dir + "/E/Ann's Backup";
  bool reuse = !opt.dir.empty() && std::filesystem::exists(pc + "Desktop/Projects 2015");
  auto created = Clock::now();
  for (uint64_t i = 0; i < opt.files && !reuse; ++i) {
    touch(pc + host_rel(rel_of(i)), 1'600'000'000 + static_cast<int64_t>(i));
  }
  double create_ms = ms_since(created);
  std::error_code ec;
  std::filesystem::remove_all(backup, ec);
  std::printf("files on the PC        %llu, %s in %.1f s\n",
              static_cast<unsigned long long>(opt.files), reuse ? "reused" : "created",
              create_ms / 1000);
  long rss_before = current_rss_kib();
  time_first_search("after a first backup", time_backup());

  // 100 new, 100 changed and 100 deleted files, spread over the tree; put back afterwards so a
  // later run with --dir starts from the same PC.
  std::vector<std::string> added, changed, deleted;
  for (uint64_t k = 0; k < 100; ++k) {
    uint64_t step = std::max<uint64_t>(opt.files / 300, 1);
    added.push_back(pc + host_rel(rel_of(3 * k * step)) + ".new");
    changed.push_back(pc + host_rel(rel_of((3 * k + 1) * step)));
    deleted.push_back(pc + host_rel(rel_of((3 * k + 2) * step)));
  }
  for (const std::string& f : added) touch(f, 1'700'000'000);
  for (const std::string& f : changed) touch(f, 1'700'000'000);
  for (const std::string& f : deleted) std::filesystem::remove(f, ec);
  time_first_search("after a second backup", time_backup());
  for (const std::string& f : added) std::filesystem::remove(f, ec);
  for (size_t k = 0; k < changed.size(); ++k) {
    uint64_t step = std::max<uint64_t>(opt.files / 300, 1);
    touch(changed[k], 1'600'000'000 + static_cast<int64_t>((3 * k + 1) * step));
    touch(deleted[k], 1'600'000'000 + static_cast<int64_t>((3 * k + 2) * step));
  }

  auto index = hv::search_index();
  if (!index) return 1;
  std::printf("index memory          %.1f MiB, %zu entries\n", (*index)->memory_bytes() / 1048576.0,
              (*index)->size());
  std::printf("resident now          %.1f MiB more than before the first backup\n",
              (current_rss_kib() - rss_before) / 1024.0);
  std::printf("peak resident         %.1f MiB\n", peak_rss_kib() / 1024.0);
  if (opt.dir.empty()) std::filesystem::remove_all(dir, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = parse(argc, argv);
  std::string dir = opt.dir;
  if (dir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hv-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    dir = tmpl;
  }
  json description = json::parse(R"({
    "drives": [
      {"letter": "C", "host": "C", "kind": "fixed", "label": "Windows"},
      {"letter": "E", "host": "E", "kind": "removable", "label": "Backup"}
    ],
    "known_folders": {
      "Profile": "C:\\Users\\Ann", "Desktop": "C:\\Users\\Ann\\Desktop",
      "Documents": "C:\\Users\\Ann\\Documents", "Pictures": "C:\\Users\\Ann\\Pictures",
      "Music": "C:\\Users\\Ann\\Music", "RoamingAppData": "C:\\Users\\Ann\\AppData\\Roaming",
      "LocalAppData": "C:\\Users\\Ann\\AppData\\Local"
    },
    "env": {"SystemDrive": "C:", "USERNAME": "Ann"}
  })");
  auto machine = hv::platform::DescribedMachine::create(description, dir);
  if (!machine) {
    std::fprintf(stderr, "%s\n", machine.error().c_str());
    return 1;
  }
  hv::platform::ScopedMachine installed(std::move(*machine));
  for (const char* f : {"Documents", "Pictures", "Music", "Desktop", "AppData\\Roaming"}) {
    (void)hv::platform::files().create_dirs(std::string("C:\\Users\\Ann\\") + f);
  }
  auto saved = hv::update_settings([](hv::Settings& s) -> hv::Result<void> {
    s.mode = "all";
    s.dest = hv::Dest{"E:\\", hv::PlaceKind::kRemovable, "Backup", ""};
    return {};
  });
  if (!saved) {
    std::fprintf(stderr, "%s\n", saved.error().c_str());
    return 1;
  }
  if (opt.after_backup) return bench_after_backup(opt, dir);

  // Sets are named for UTC days in January 2024; a third of each set's files are gone from the
  // current copy, the rest are older copies of current files.
  const std::string backup = dir + "/E/Ann's Backup";
  const uint64_t current = opt.files - opt.sets * opt.set_files;
  const uint64_t deleted_per_set = opt.set_files / 3;
  auto created = Clock::now();
  bool reuse = !opt.dir.empty() && std::filesystem::exists(backup);
  for (uint64_t i = 0; i < current && !reuse; ++i) {
    touch(backup + "/" + host_rel(rel_of(i)), 1'600'000'000 + static_cast<int64_t>(i));
  }
  for (uint64_t s = 0; s < opt.sets && !reuse; ++s) {
    char name[64];
    std::snprintf(name, sizeof name, "%04d-01-%02d 09.00 AM", 2024, static_cast<int>(s % 28 + 1));
    std::string set = backup + "/Older copies/" + name;
    for (uint64_t k = 0; k < opt.set_files; ++k) {
      // Older copies of spread-out current files, and files with no current copy.
      uint64_t i = k < deleted_per_set ? current + s * deleted_per_set + k
                                       : (k * 7919 + s * 104729) % std::max<uint64_t>(current, 1);
      touch(set + "/" + host_rel(rel_of(i)), 1'500'000'000 + static_cast<int64_t>(k));
    }
  }
  double create_ms = ms_since(created);
  long rss_before = current_rss_kib();
  ::setenv("TZ", "UTC", 1);
  ::tzset();

  // Builds and updatedb runs take turns, so a change in the machine's load falls on both.
  std::string updatedb = updatedb_program();
  std::vector<double> build_ms, updatedb_ms;
  hv::Result<std::shared_ptr<const hv::SearchIndex>> index = hv::fail(std::string("not built"));
  for (int run = 0; run < opt.builds; ++run) {
    index = hv::fail(std::string("not built"));  // the last index is let go before the next build
    hv::clear_search_index();
    auto built_at = Clock::now();
    index = hv::search_index();
    build_ms.push_back(ms_since(built_at));
    if (!index) {
      std::fprintf(stderr, "%s\n", index.error().c_str());
      return 1;
    }
    if (!updatedb.empty()) updatedb_ms.push_back(time_updatedb(updatedb, backup, dir));
  }
  std::sort(build_ms.begin(), build_ms.end());
  std::sort(updatedb_ms.begin(), updatedb_ms.end());
  const hv::SearchIndex& x = **index;
  long rss_built = current_rss_kib();
  uint64_t versions = 0;
  for (size_t i = 0; i < x.size(); ++i) versions += x.version_count(i);

  std::printf(
      "files on disk         %llu (current %llu, %llu sets of %llu), "
      "%s in %.1f s\n",
      static_cast<unsigned long long>(opt.files), static_cast<unsigned long long>(current),
      static_cast<unsigned long long>(opt.sets), static_cast<unsigned long long>(opt.set_files),
      reuse ? "reused" : "created", create_ms / 1000);
  std::printf("index                 %zu entries, %llu versions\n", x.size(),
              static_cast<unsigned long long>(versions));
  std::printf("build                 %.0f ms median, %.0f ms worst of %d\n",
              build_ms[build_ms.size() / 2], build_ms.back(), opt.builds);
  if (updatedb_ms.empty()) {
    std::printf("updatedb              not installed (apt-get install plocate), no comparison\n");
  } else {
    std::printf("updatedb              %.0f ms median over the same tree; build / updatedb %.2f\n",
                updatedb_ms[updatedb_ms.size() / 2],
                build_ms[build_ms.size() / 2] / updatedb_ms[updatedb_ms.size() / 2]);
  }
  std::printf(
      "index memory          %.1f MiB, %.1f bytes per indexed file "
      "(%.1f per entry)\n",
      x.memory_bytes() / 1048576.0, static_cast<double>(x.memory_bytes()) / versions,
      static_cast<double>(x.memory_bytes()) / x.size());
  std::printf(
      "resident after build  %.1f MiB more than before it (%.1f bytes "
      "per file)\n",
      (rss_built - rss_before) / 1024.0,
      (rss_built - rss_before) * 1024.0 / static_cast<double>(versions));

  std::printf("%-22s %8s %9s %9s %9s\n", "query", "total", "find ms", "max ms", "search ms");
  for (const char* q : {"report 123455", "img_99999", "budget 2017", "notes", "docx",
                        "nothing-matches-this", "e"}) {
    std::vector<double> find_ms, search_ms;
    uint64_t total = 0;
    for (int run = 0; run < 7; ++run) {
      auto t = Clock::now();
      auto reply = hv::find_files(q);
      find_ms.push_back(ms_since(t));
      if (!reply) {
        std::fprintf(stderr, "%s\n", reply.error().c_str());
        return 1;
      }
      total = (*reply)["total"].get<uint64_t>();
      t = Clock::now();
      (void)hv::search_files(x, q, hv::kMaxFileHits);
      search_ms.push_back(ms_since(t));
    }
    std::sort(find_ms.begin(), find_ms.end());
    std::sort(search_ms.begin(), search_ms.end());
    std::printf("%-22s %8llu %9.2f %9.2f %9.2f\n", q, static_cast<unsigned long long>(total),
                find_ms[find_ms.size() / 2], find_ms.back(), search_ms[search_ms.size() / 2]);
  }
  auto home_at = Clock::now();
  auto home = hv::home_files();
  std::printf("home_files            %.2f ms\n", ms_since(home_at));
  if (!home) return 1;
  std::printf("peak resident         %.1f MiB (%.1f MiB before the build)\n",
              peak_rss_kib() / 1024.0, rss_before / 1024.0);

  if (opt.dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return 0;
}
