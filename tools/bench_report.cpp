// Times the data report against a no-change backup of the same profile, in the same process,
// and prints their ratio; then times answers from the report cache.
//   bench_report [--runs N] [--files N] [--folders N] [work-folder]
// The profile: the files spread over the six known folders of the user and one folder of a
// second drive D:, which the settings add to the backup; the backup goes to E:. The program's
// data folder lies outside the user folder, so its records are not among the files.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "engine/backup_run.h"
#include "jobs/app_state.h"
#include "platform/described/described_machine.h"
#include "records/settings_file.h"
#include "report/report_build.h"
#include "report/report_cache.h"

namespace fs = std::filesystem;

namespace {

struct Options {
  int runs = 5;
  long files = 100000;
  long folders = 10000;
  fs::path work = fs::temp_directory_path() / "hv-bench-report";
};

constexpr const char* kUsage =
    "usage: bench_report [--runs N] [--files N] [--folders N] [work-folder]\n";

[[noreturn]] void usage_exit() {
  std::cerr << kUsage;
  std::exit(2);
}

long positive_number(const char* text) { return bench::positive_number(text, kUsage); }

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("--") && i + 1 >= argc) usage_exit();
    if (arg == "--runs") {
      o.runs = static_cast<int>(positive_number(argv[++i]));
    } else if (arg == "--files") {
      o.files = positive_number(argv[++i]);
    } else if (arg == "--folders") {
      o.folders = positive_number(argv[++i]);
    } else if (arg.starts_with("--")) {
      usage_exit();
    } else {
      o.work = arg;
    }
  }
  return o;
}

const std::vector<std::string> kRoots = {"pc/C/Users/Ann/Desktop",
                                         "pc/C/Users/Ann/Documents",
                                         "pc/C/Users/Ann/Pictures",
                                         "pc/C/Users/Ann/Videos",
                                         "pc/C/Users/Ann/Music",
                                         "pc/C/Users/Ann/Downloads",
                                         "pc/D/Work"};

void make_profile(const fs::path& work, long files, long folders) {
  auto folder_of = [&](long d) {
    return work / kRoots[d % kRoots.size()] / ("d" + std::to_string(d));
  };
  for (long d = 0; d < folders; ++d) fs::create_directories(folder_of(d));
  for (long i = 0; i < files; ++i) {
    std::ofstream(folder_of(i % folders) / ("file" + std::to_string(i) + ".txt"))
        << "content of file " << i << "\n";
  }
}

void install_bench_machine(const fs::path& work) {
  bench::install_described_machine(work, R"({
    "drives": [{"letter": "C", "host": "pc/C", "kind": "fixed", "label": "Windows"},
               {"letter": "D", "host": "pc/D", "kind": "fixed", "label": "Data"},
               {"letter": "E", "host": "pc/E", "kind": "removable", "label": "Backup"}],
    "known_folders": {"Profile": "C:\\Users\\Ann",
                      "RoamingAppData": "C:\\AppData\\Roaming",
                      "LocalAppData": "C:\\AppData\\Local"},
    "env": {"SystemDrive": "C:", "USERNAME": "Ann"}})");
}

void use_settings() {
  auto saved = hv::update_settings([&](hv::Settings& s) -> hv::Result<void> {
    s.mode = "all";
    s.extra = {"D:\\Work"};
    s.dest = hv::Dest{"E:\\", hv::PlaceKind::kRemovable, "Backup", "Holvanta Backup"};
    return {};
  });
  if (!saved) {
    std::cerr << "could not save the settings: " << saved.error() << "\n";
    std::exit(1);
  }
}

// One backup, which must succeed and copy `expect_new` new files.
void backup(long expect_new) {
  hv::AppState state = hv::new_app_state();
  state.job->with([](hv::Job& j) { j.running = true; });
  hv::run_backup(state, {}, hv::BackupOptions{});
  hv::Job job = state.job->copy();
  long copied = job.result ? job.result->value("files_new", -1L) : -1L;
  if (copied != expect_new) {
    std::cerr << "the backup copied " << copied << " new files, expected " << expect_new << ": "
              << job.error.value_or("") << "\n";
    std::exit(1);
  }
}

hv::Report report(long expect_files) {
  hv::Report r = hv::build_report(false);
  if (!r.backup || r.backup->next_files != 0 ||
      r.total_files != static_cast<uint64_t>(expect_files)) {
    std::cerr << "the report saw " << r.total_files << " files, expected " << expect_files
              << " with nothing to copy\n";
    std::exit(1);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  fs::path work = fs::absolute(o.work);
  bench::fresh_work_folder(work);
  for (const char* f : {"pc/C/AppData/Roaming", "pc/C/AppData/Local", "pc/E"}) {
    fs::create_directories(work / f);
  }
  install_bench_machine(work);
  std::printf("work folder %s: %ld files in %ld folders, %d runs\n", work.c_str(), o.files,
              o.folders, o.runs);
  make_profile(work, o.files, o.folders);
  use_settings();
  backup(o.files);

  // Odd runs build the report first, so the page cache favours neither side. A backup drops
  // the measured size of the backup folder, so every report measures it again.
  std::vector<double> ratios;
  hv::Report last;
  for (int run = 1; run <= o.runs; ++run) {
    double report_s = 0, backup_s = 0;
    auto one_report = [&] { report_s = bench::seconds_of([&] { last = report(o.files); }); };
    auto one_backup = [&] { backup_s = bench::seconds_of([&] { backup(0); }); };
    if (run % 2) {
      one_report();
      one_backup();
    } else {
      one_backup();
      one_report();
    }
    ratios.push_back(report_s / backup_s);
    std::printf("run %d (%s first)  report %.3f s / no-change backup %.3f s = %.2f\n", run,
                run % 2 ? "report" : "backup", report_s, backup_s, ratios.back());
    std::fflush(stdout);
  }
  std::printf("median report / no-change backup: %.2f (%d runs)\n", bench::median(ratios), o.runs);

  // A cached answer as the command gives it: the copy out of the cache and its JSON text.
  hv::cached_or_built(true, [&] { return last; });
  constexpr int kAnswers = 200;
  std::vector<double> answers;
  size_t bytes = 0;
  for (int i = 0; i < kAnswers; ++i) {
    answers.push_back(bench::seconds_of([&] {
      auto cached = hv::cached_report();
      if (!cached) std::exit(1);
      bytes = hv::to_json(*cached).dump().size();
    }));
  }
  std::printf("answer from the cache (%zu bytes of JSON): median %.3f ms, slowest %.3f ms\n", bytes,
              bench::median(answers) * 1000,
              *std::max_element(answers.begin(), answers.end()) * 1000);
  fs::remove_all(work);
  return 0;
}
