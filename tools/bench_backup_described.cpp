// The cases on a described machine: the engine alone on small files, on large files and onto
// sticks.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench_backup_shared.h"
#include "records/settings_file.h"

namespace bench {
namespace {

// Also the count of new files that large_case expects of each backup and the factor in its MB/s,
// so the tree and the check change together.
constexpr long kBigFiles = 4;

// Files are dealt round the folders by i % folders, so folders must be at least 1. With 5 files
// and 2 folders, d0 gets files 0, 2 and 4 and d1 gets 1 and 3. All folders are made first because
// an ofstream does not create missing parents.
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
  // The state is declared outside both loops and runs on from block to block and file to file, so
  // the files differ from one another. The fixed start gives the same bytes each time the bench is
  // run.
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

// One engine backup in a child process, checked for the expected count of new files.
Timed engine_backup(const char* what, long expect_new) {
  // The job lives in the child, so its result has to be checked there and only the seconds are
  // returned. _exit ends the child without running the exit handlers and static destructors that
  // belong to the parent.
  return in_child([&] {
    hv::Job job;
    double seconds = timed_backup(g_workers, job);
    if (!job.result) {
      std::cerr << what << " failed: " << job.error.value_or("?") << "\n";
      _exit(1);
    }
    // A missing count reads as -1, which can't pass for the 0 that a no-change backup is expected
    // to give.
    long copied = job.result->value("files_new", -1L);
    if (copied != expect_new) {
      std::cerr << what << " copied " << copied << " new files, expected " << expect_new << "\n";
      _exit(1);
    }
    return seconds;
  });
}

// An image on a loop device, given a fresh file system and mounted on drive E's host folder for
// each side of each run.
class StickImage {
 public:
  // The image must have its full size of 4 GiB before losetup attaches it, since the loop device
  // takes its size from the file. losetup prints the device it chose, such as "/dev/loop0" and a
  // newline. The newline is cut off because the name is pasted into later shell commands.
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
  // Taken down in the reverse order of setting up: the mount holds the loop device, and the loop
  // device holds the image file.
  ~StickImage() {
    unmount();
    run("losetup -d " + loop_);
    fs::remove(image_);
  }
  // Leaves an empty file system on pc/E, whatever the side before wrote there. The old one must be
  // unmounted before mkfs writes over its device. mounted_ is set only after the mount command
  // succeeded, because run() ends the program on a failure; otherwise a side would copy into the
  // plain folder beneath the mount point.
  void fresh() {
    unmount();
    run(exfat_ ? "mkfs.exfat " + loop_ + " >/dev/null" : "mkfs.ext4 -q -F " + loop_);
    run(exfat_ ? "mount.exfat-fuse " + loop_ + " " + shell_quoted(at_)
               : "mount " + loop_ + " " + shell_quoted(at_));
    mounted_ = true;
  }
  // Does nothing when nothing is mounted, so the first fresh() and the destructor can both call
  // it.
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

}  // namespace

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
    // The order matters: the second backup goes into the folder the first one filled, so it must
    // find all files there and copy 0.
    auto engine = [&] {
      use_settings("Documents", folder);
      first = engine_backup("first backup", o.files);
      again = engine_backup("no-change backup", 0);
    };
    auto peer = [&] {
      if (!rsync) return;
      // The slash after the source makes rsync copy the folder's contents, not the folder itself.
      // The same command run twice matches the engine's two backups, as the second finds
      // everything in place.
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
      // Engine time over rsync time, so below 1 the engine is faster: 2 s against 4 s gives 0.50.
      first_ratios.push_back(first.seconds / peer_first_copy.seconds);
      again_ratios.push_back(again.seconds / peer_again.seconds);
      std::printf(" / %.3f s = %.2f", peer_first_copy.seconds, first_ratios.back());
    }
    std::printf("   no-change %.3f s", again.seconds);
    if (rsync) std::printf(" / %.3f s = %.2f", peer_again.seconds, again_ratios.back());
    std::printf("   peak %.1f MB\n", first.peak_mb);
    std::fflush(stdout);
    // Both copies go before the next run, so the disk does not fill up with them as the runs add
    // up.
    fs::remove_all(work / "pc/E" / folder);
    fs::remove_all(dst);
  }
  if (rsync) {
    std::printf("median engine / rsync -a: first backup %.2f, no-change backup %.2f (%d runs)\n",
                median(first_ratios), median(again_ratios), o.runs);
  }
  // Needs at least one run, since max_element of an empty list gives an end iterator that must not
  // be read.
  std::printf("peak memory of a first backup: median %.1f MB, highest %.1f MB\n", median(peaks),
              *std::max_element(peaks.begin(), peaks.end()));
  // stick_case builds its own tree in this same folder, so nothing may be left over to upset its
  // file count.
  fs::remove_all(docs);
}

void stick_case(const Options& o, const fs::path& work) {
  // Checked before the tree is made, so a skipped case leaves nothing behind and the cases after
  // it still run.
  if (geteuid() != 0 || !have_program("mount.exfat-fuse") || !have_program("rsync")) {
    std::printf("\n== sticks: skipped (needs root, mount.exfat-fuse and rsync)\n");
    return;
  }
  fs::path docs = work / "pc/C/Users/Ann/Documents";
  make_small_tree(docs, o.files, o.folders);
  std::printf("load at start (1, 5, 15 min): %s\n", load_now().c_str());
  for (bool exfat : {false, true}) {
    // With "exfat" the comparison is true, so the ext4 pass (false) is skipped; with "ext4" it is
    // false, so the exFAT pass is skipped.
    if (o.stick != "both" && (o.stick == "exfat") != exfat) continue;
    std::printf("\n== stick (%s image): %ld files in %ld folders, engine against %s\n",
                exfat ? "exFAT" : "ext4", o.files, o.folders, exfat ? "rsync -rt" : "rsync -a");
    std::fflush(stdout);
    // Lives for one pass of the loop, so its destructor frees pc/E before the next file system is
    // mounted there.
    StickImage stick(work, exfat);
    std::vector<double> ratios;
    for (int run = 1; run <= o.runs; ++run) {
      // Each side, then the time until the stick holds what it wrote (sync -f): a stick may be
      // pulled as soon as a copy says it is done.
      Timed engine_copy, peer_copy, engine_sync, peer_sync;
      const std::string sync = "sync -f " + shell_quoted(work / "pc/E");
      // Making the file system is not part of the measured time, as engine_backup and peer_run
      // each time only their own work. The folder name can be the same in each run because the
      // file system is new, so all files still count as new.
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
      // The ratio compares the copies alone; the sync times are printed beside it and do not enter
      // the median.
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
    // dst must not exist yet: cp -r then makes it the copy itself, while an existing dst would
    // receive a Big folder inside it. The numbered name and the removal at the end of the run see
    // to that.
    auto peer = [&] {
      if (cp) peer_copy = peer_run("cp -r " + shell_quoted(big) + " " + shell_quoted(dst));
    };
    run_sides(run, engine, peer);
    // The megabytes are the 1 MiB blocks of make_big_files. Four files of 256 in 2 s give 1024 / 2
    // = 512 MB/s.
    double mb_per_s = kBigFiles * o.big_mb / engine_copy.seconds;
    std::printf("run %d (%s first)  engine %.3f s (%.0f MB/s)", run,
                peer_first(run) ? "cp" : "engine", engine_copy.seconds, mb_per_s);
    if (cp) {
      // The other way up from the ratios of small_case and stick_case: cp time over engine time,
      // so above 1 the engine is faster. With cp at 3 s and the engine at 2 s it is 1.50.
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

}  // namespace bench
