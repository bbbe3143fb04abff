// Times a phone copy from a described phone whose storage is a fast host folder against the
// usual copy tool on the same files, in the same process, and prints the ratios:
//   first copy: copy_phone_photos into an empty backup against `cp -r` of the phone's tree;
//   nothing new: copy_phone_photos again (the phone listed with every file's size, the backup's
//   folder read, every file found kept, nothing written) against a bare walk of the phone's
//   tree that reads each entry's type and each file's size, as a listing of the phone must.
//   Both read what the page cache holds; they take turns going first, kPairs times a run, and
//   the ratio is that of the medians of all their times.
// The phone holds photos of 200 KB to 2 MB in camera folders of 500.
//   bench_phone [--runs N] [--files N] [work-folder]
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "jobs/app_state.h"
#include "phones/phone_copy.h"
#include "phones/phone_discovery.h"
#include "platform/described/described_machine.h"

namespace fs = std::filesystem;
using bench::median;
using bench::seconds_of;

namespace {

constexpr long kFilesPerFolder = 500;
constexpr int kPairs = 5;
constexpr uint64_t kSmallest = 200'000;
constexpr uint64_t kLargest = 2'000'000;
constexpr const char* kPhoneId = "\\\\?\\usb#vid_18d1&pid_4ee7#0a1b2c3d#{bench}";
constexpr const char* kFolder = "E:\\B\\Phones\\Pixel 8";

constexpr const char* kUsage = "usage: bench_phone [--runs N] [--files N] [work-folder]\n";

struct Options {
  int runs = 4;
  long files = 10000;
  fs::path work = fs::temp_directory_path() / "hv-bench-phone";
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--runs" || arg == "--files") && i + 1 < argc) {
      long n = bench::positive_number(argv[++i], kUsage);
      if (arg == "--runs")
        o.runs = static_cast<int>(n);
      else
        o.files = n;
    } else if (arg.starts_with("--")) {
      std::cerr << kUsage;
      std::exit(2);
    } else {
      o.work = arg;
    }
  }
  return o;
}

struct SplitMix {
  uint64_t x = 0x9E3779B97F4A7C15ull;
  uint64_t next() {
    uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

// Photos of content that does not compress, in folders of kFilesPerFolder; their total bytes.
uint64_t make_photos(const fs::path& dcim, long files) {
  SplitMix random;
  std::vector<uint64_t> block(kLargest / sizeof(uint64_t) + 1);
  uint64_t total = 0;
  for (long i = 0; i < files; ++i) {
    fs::path folder = dcim / ("Camera" + std::to_string(i / kFilesPerFolder));
    if (i % kFilesPerFolder == 0) fs::create_directories(folder);
    uint64_t size = kSmallest + random.next() % (kLargest - kSmallest + 1);
    for (size_t w = 0; w < size / sizeof(uint64_t) + 1; ++w) block[w] = random.next();
    std::ofstream(folder / ("IMG_20240501_" + std::to_string(100000 + i) + ".jpg"),
                  std::ios::binary)
        .write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(size));
    total += size;
  }
  return total;
}

void install_bench_machine(const fs::path& work) {
  std::string description = R"({
    "drives": [{"letter": "C", "host": "pc/C", "kind": "fixed", "label": "Windows"},
               {"letter": "E", "host": "pc/E", "kind": "fixed", "label": "Backup"}],
    "env": {"SystemDrive": "C:", "USERNAME": "Ann"},
    "phones": [{"id": )" + nlohmann::json(kPhoneId).dump() +
                            R"(,
                "host": "phone", "friendly_name": "Pixel 8", "manufacturer": "Google"}]})";
  fs::create_directories(work / "pc" / "C");
  fs::create_directories(work / "pc" / "E");
  bench::install_described_machine(work, description.c_str());
}

hv::PluggedPhone bench_phone() {
  hv::PluggedPhone phone;
  phone.id = kPhoneId;
  phone.key = "0123456789abcdef";
  phone.name = "Pixel 8";
  phone.kind = hv::PhoneKind::kAndroid;
  return phone;
}

// One copy into the backup, checked for the expected counts.
double timed_copy(const char* what, uint64_t expect_files, uint64_t expect_kept) {
  hv::Locked<hv::Progress> progress;
  hv::PhoneRun run;
  double seconds = seconds_of([&] {
    run = hv::copy_phone_photos(bench_phone(), kFolder, {0, UINT64_MAX / 2}, progress);
  });
  if (!run.problem.empty() || run.files != expect_files || run.kept != expect_kept) {
    std::cerr << what << ": copied " << run.files << ", kept " << run.kept << ", expected "
              << expect_files << " and " << expect_kept << "; " << run.problem << "\n";
    std::exit(1);
  }
  return seconds;
}

double timed_cp(const fs::path& from, const fs::path& to) {
  std::string cmd = "cp -r '" + from.string() + "' '" + to.string() + "'";
  return seconds_of([&] {
    if (std::system(cmd.c_str()) != 0) {
      std::cerr << "cp failed\n";
      std::exit(1);
    }
  });
}

// Every entry's type and size, as a listing of the phone would need them.
double timed_walk(const fs::path& root, long expect_files) {
  long files = 0;
  uint64_t bytes = 0;
  double seconds = seconds_of([&] {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file()) {
        ++files;
        bytes += entry.file_size();
      }
    }
  });
  if (files != expect_files) {
    std::cerr << "the walk found " << files << " files\n";
    std::exit(1);
  }
  if (bytes == 0) std::cerr << "the walk found no bytes\n";
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  bench::fresh_work_folder(o.work);
  fs::path storage = o.work / "phone" / "Internal shared storage";
  uint64_t bytes = make_photos(storage / "DCIM", o.files);
  install_bench_machine(o.work);
  std::cout << "phone: " << o.files << " photos, " << bytes / 1'000'000 << " MB\n";

  std::vector<double> copies, cps, walks, again;
  const uint64_t files = static_cast<uint64_t>(o.files);
  for (int run = 0; run < o.runs; ++run) {
    fs::remove_all(o.work / "pc" / "E" / "B");
    fs::remove_all(o.work / "cp");
    // Neither side pays for the other's writing: what is written is on the disk before each
    // timed step, and the two take turns going first.
    double cp = 0, copy = 0;
    auto time_cp = [&] {
      sync();
      cp = timed_cp(o.work / "phone", o.work / "cp");
    };
    auto time_copy = [&] {
      sync();
      copy = timed_copy("first copy", files, 0);
    };
    if (run % 2) {
      time_copy();
      time_cp();
    } else {
      time_cp();
      time_copy();
    }
    sync();
    std::vector<double> run_walks, run_again;
    for (int pair = 0; pair < kPairs; ++pair) {
      auto time_walk = [&] { run_walks.push_back(timed_walk(o.work / "phone", o.files)); };
      auto time_again = [&] { run_again.push_back(timed_copy("nothing new", 0, files)); };
      if (pair % 2) {
        time_again();
        time_walk();
      } else {
        time_walk();
        time_again();
      }
    }
    copies.push_back(copy);
    cps.push_back(cp);
    walks.insert(walks.end(), run_walks.begin(), run_walks.end());
    again.insert(again.end(), run_again.begin(), run_again.end());
    std::printf(
        "run %d: first copy %.2f s, cp -r %.2f s, ratio %.2f; nothing new %.3f s, walk "
        "%.3f s (medians of %d), ratio %.2f\n",
        run + 1, copy, cp, copy / cp, median(run_again), median(run_walks), kPairs,
        median(run_again) / median(run_walks));
  }
  // The side going second pays for the first one's page cache, so the first copy's figure
  // compares the medians of each side's times, each side having gone first as often.
  std::printf(
      "first copy: median %.2f s against cp -r %.2f s, ratio %.2f (goal at most 1.3); nothing "
      "new: median %.3f s against the walk's %.3f s, ratio %.2f (goal at most 2.0)\n",
      median(copies), median(cps), median(copies) / median(cps), median(again), median(walks),
      median(again) / median(walks));
  fs::remove_all(o.work / "cp");
  fs::remove_all(o.work / "pc" / "E" / "B");
  return 0;
}
