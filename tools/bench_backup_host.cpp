// The cases on the host machine: the first backup through the page's bridge against its peers,
// the first backup alone, and a restore.
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench_backup_shared.h"
#include "engine/backup_copy.h"
#include "engine/restore_run.h"
#include "lib/commands.h"
#include "platform/machine.h"
#include "records/settings_file.h"
#include "shell/app_context.h"
#include "shell/bridge.h"
#include "shell/embedded_assets.h"

namespace bench {
namespace {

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

// How the floor names its files.
enum class FloorWay {
  kRenamed,  // written under a partial name and renamed
  kLinked,   // written unnamed, then linked in under its name, as the backup does
  // the same, each file's write-out started as it is written and awaited before its link, the
  // last 16 of each thread on their way at once: the least a program pays to give no name
  // before its bytes are on the disk
  kLinkedWrittenOut,
};

// The floor: 8 threads that make the same folders and files, taking the files folder by folder
// as the backup's list does.
Timed floor_copy(const HostTree& t, const fs::path& dst, FloorWay way = FloorWay::kRenamed) {
  sync();
  Timed out;
  out.seconds = seconds_of([&] {
    for (long d = 0; d < t.folders; ++d) fs::create_directories(dst / host_folder(d));
    std::vector<long> order;  // the files of one folder one after another
    for (long d = 0; d < t.folders; ++d) {
      for (long i = d; i < t.files; i += t.folders) order.push_back(i);
    }
    std::atomic<size_t> next{0};
    struct Written {
      int fd = -1;
      std::string name;
    };
    auto give_name = [&](const Written& w) {
      constexpr unsigned kWait =
          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
      bool ok = true;
      if (way == FloorWay::kRenamed) {
        ok = ::close(w.fd) == 0 && ::rename((w.name + ".partial").c_str(), w.name.c_str()) == 0;
      } else {
        std::string unnamed = "/proc/self/fd/" + std::to_string(w.fd);
        ok =
            (way != FloorWay::kLinkedWrittenOut || ::sync_file_range(w.fd, 0, 0, kWait) == 0) &&
            ::linkat(AT_FDCWD, unnamed.c_str(), AT_FDCWD, w.name.c_str(), AT_SYMLINK_FOLLOW) == 0 &&
            ::close(w.fd) == 0;
      }
      if (!ok) {
        std::perror("floor");
        std::exit(1);
      }
    };
    auto work = [&] {
      std::deque<Written> on_their_way;
      for (size_t k; (k = next.fetch_add(1)) < order.size();) {
        long i = order[k];
        Written w{-1, (dst / host_file(i, t.folders)).string()};
        w.fd = way == FloorWay::kRenamed ? ::open((w.name + ".partial").c_str(),
                                                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)
                                         : ::open(fs::path(w.name).parent_path().c_str(),
                                                  O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        std::string text = host_content(i);
        if (w.fd < 0 || ::write(w.fd, text.data(), text.size()) < 0) {
          std::perror("floor");
          std::exit(1);
        }
        if (way != FloorWay::kLinkedWrittenOut) {
          give_name(w);
          continue;
        }
        (void)::sync_file_range(w.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        on_their_way.push_back(std::move(w));
        if (on_their_way.size() > 16) {
          give_name(on_their_way.front());
          on_their_way.pop_front();
        }
      }
      for (const Written& w : on_their_way) give_name(w);
    };
    std::vector<std::thread> threads;
    for (int n = 0; n < 8; ++n) threads.emplace_back(work);
    for (auto& th : threads) th.join();
  });
  return out;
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

}  // namespace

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
  std::vector<double> runs, held, floors;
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
    // What waiting for the disk costs a bare program writing and linking in the same files,
    // the two ways taking turns going first.
    fs::path at_once = t.dest / "floor", written_out = t.dest / "floor written out";
    Timed plain, first;
    run_sides(
        run, [&] { plain = floor_copy(t, at_once, FloorWay::kLinked); },
        [&] { first = floor_copy(t, written_out, FloorWay::kLinkedWrittenOut); });
    floors.push_back(first.seconds / plain.seconds);
    std::printf("       floor %.3f s, each file written out before its name %.3f s = %.2f\n",
                plain.seconds, first.seconds, floors.back());
    std::fflush(stdout);
    fs::remove_all(at_once);
    fs::remove_all(written_out);
  }
  std::printf("median first backup %.3f s, until the disk holds it %.3f s\n", median(runs),
              median(held));
  std::printf("median floor written out first / floor %.2f\n", median(floors));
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

}  // namespace bench
