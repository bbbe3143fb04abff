// Times a first backup and a no-change backup of a generated tree through the backup engine on
// a described machine, and rsync -a on the same tree in the same run, and prints the ratios.
//   bench_backup [files] [folders] [work-folder]
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "engine/backup_run.h"
#include "jobs/app_state.h"
#include "platform/described_machine.h"
#include "records/settings_file.h"

namespace fs = std::filesystem;

namespace {

double seconds_of(const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void make_tree(const fs::path& root, long files, long folders) {
  for (long d = 0; d < folders; ++d) fs::create_directories(root / ("d" + std::to_string(d)));
  for (long i = 0; i < files; ++i) {
    fs::path p = root / ("d" + std::to_string(i % folders)) / ("file" + std::to_string(i) + ".txt");
    std::ofstream(p) << "content of file " << i << "\n";
  }
}

void run_one_backup(const char* what) {
  hv::AppState state = hv::new_app_state();
  state.job->with([](hv::Job& j) { j.running = true; });
  hv::run_backup(state);
  hv::Job job = state.job->copy();
  if (!job.result) {
    std::cerr << what << " failed: " << job.error.value_or("?") << "\n";
    std::exit(1);
  }
}

void rsync(const fs::path& from, const fs::path& to) {
  std::string cmd = "rsync -a '" + from.string() + "/' '" + to.string() + "/'";
  if (std::system(cmd.c_str()) != 0) {
    std::cerr << "rsync failed\n";
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  long files = argc > 1 ? std::atol(argv[1]) : 100000;
  long folders = argc > 2 ? std::atol(argv[2]) : 10000;
  fs::path work = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path() / "hv-bench-backup";
  fs::remove_all(work);
  fs::path docs = work / "pc/C/Users/Ann/Documents";
  std::cout << "Building " << files << " files in " << folders << " folders under " << work
            << "\n";
  make_tree(docs, files, folders);

  nlohmann::json description = nlohmann::json::parse(R"({
    "drives": [{"letter": "C", "host": "pc/C", "kind": "fixed", "label": "Windows"},
               {"letter": "E", "host": "pc/E", "kind": "removable", "label": "Backup"}],
    "known_folders": {"Profile": "C:\\Users\\Ann", "Documents": "C:\\Users\\Ann\\Documents",
                      "RoamingAppData": "C:\\Users\\Ann\\AppData\\Roaming"},
    "env": {"SystemDrive": "C:", "USERNAME": "Ann"}})");
  auto machine = hv::platform::DescribedMachine::create(description, work.string());
  if (!machine) {
    std::cerr << machine.error() << "\n";
    return 1;
  }
  hv::platform::install_machine(std::move(*machine));
  auto saved = hv::update_settings([](hv::Settings& s) -> hv::Result<void> {
    s.mode = "pick";
    s.picked = {"Documents"};
    s.dest = hv::Dest{"E:\\", "removable", "Backup", "Backup"};
    return {};
  });
  if (!saved) return 1;

  // Drop what the tree's writing left in the page cache of both sides alike: each side reads
  // the same tree, first the engine, then rsync.
  double first = seconds_of([] { run_one_backup("first backup"); });
  double again = seconds_of([] { run_one_backup("no-change backup"); });
  fs::path dst = work / "rsync-dst";
  double rsync_first = seconds_of([&] { rsync(docs, dst); });
  double rsync_again = seconds_of([&] { rsync(docs, dst); });

  std::printf("first backup      %8.3f s   rsync -a first   %8.3f s   ratio %.2f\n", first,
              rsync_first, first / rsync_first);
  std::printf("no-change backup  %8.3f s   rsync -a again   %8.3f s   ratio %.2f\n", again,
              rsync_again, again / rsync_again);
  fs::remove_all(work);
  return 0;
}
