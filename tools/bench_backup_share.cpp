// The share case: a first backup onto a network folder as a desktop reaches it, a Samba share
// mounted through GVfs, beside `rsync -rt` into the same GVfs folder. The bench runs a Samba
// server of its own on 127.0.0.1, inside a D-Bus session of its own whose GVfs daemons show the
// share in their FUSE folder; the engine connects the share as the program does. The tree is a
// user's: thousands of small files and a few large ones. Besides the times, it reports the
// longest the backup's progress stood still while copying and how long the job went on once
// every byte was counted: what the page shows standing still.
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_backup_shared.h"
#include "engine/backup_run.h"
#include "places/shares.h"
#include "platform/host/gvfs_names.h"
#include "platform/host/host_machine.h"
#include "platform/host/host_shares.h"
#include "platform/machine.h"
#include "records/settings_file.h"
#include "testing/local_servers.h"

extern char** environ;

namespace bench {
namespace {

using namespace std::chrono_literals;
using hv::testing::accepts;
using hv::testing::find_program;
using hv::testing::free_port;
using Clock = std::chrono::steady_clock;

constexpr char kServer[] = "127.0.0.1";
constexpr char kShare[] = "open";
// Set in the bench's own D-Bus session: the folder of that session (home and runtime folders).
constexpr char kSessionVar[] = "HV_BENCH_SHARE_SESSION";
// Of a user's tree: one file in kBigEvery is large.
constexpr long kBigEvery = 400;
constexpr long kBigMiB = 15;
constexpr long kSmallMostKiB = 40;

// Why the share case cannot run here, or nothing.
std::string missing_piece() {
  if (::getuid() != 0) return "it needs root, for Samba's server to serve the share";
  if (find_program("smbd").empty()) return "Samba's smbd is missing (Debian package samba)";
  if (find_program("gvfsd-smb").empty() || find_program("gvfsd-fuse").empty()) {
    return "GVfs's SMB backend or FUSE folder is missing (Debian packages gvfs-backends, "
           "gvfs-fuse)";
  }
  if (find_program("dbus-run-session").empty()) {
    return "dbus-run-session is missing (Debian package dbus-daemon)";
  }
  if (int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC); fd < 0) {
    return "/dev/fuse cannot be opened";
  } else {
    ::close(fd);
  }
  return {};
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The running smbd's process group and the process that started it, which alone stops it: on
// its way out however it ends (the bench exits on a failed side), never in a forked child.
pid_t smbd_group = 0;
pid_t smbd_owner = 0;

void stop_smbd() {
  if (smbd_group == 0 || ::getpid() != smbd_owner) return;
  ::kill(-smbd_group, SIGTERM);
  ::waitpid(smbd_group, nullptr, 0);
  smbd_group = 0;
}

// smbd in the foreground, in a process group of its own, serving `dir`/open to guests.
struct Samba {
  fs::path dir;
  uint16_t port = 0;

  fs::path shared() const { return dir / kShare; }

  bool start() {
    for (const char* sub : {kShare, "private", "lock", "state", "cache", "pid", "rpc"}) {
      fs::create_directories(dir / sub);
    }
    fs::permissions(shared(), fs::perms::all);
    port = free_port();
    std::ofstream(dir / "smb.conf")
        << "[global]\n  smb ports = " << port << "\n"
        << "  interfaces = 127.0.0.1\n  bind interfaces only = yes\n"
        << "  private dir = " << (dir / "private").string() << "\n"
        << "  lock directory = " << (dir / "lock").string() << "\n"
        << "  state directory = " << (dir / "state").string() << "\n"
        << "  cache directory = " << (dir / "cache").string() << "\n"
        << "  pid directory = " << (dir / "pid").string() << "\n"
        << "  ncalrpc dir = " << (dir / "rpc").string() << "\n"
        << "  passdb backend = tdbsam:" << (dir / "private/passdb.tdb").string() << "\n"
        << "  server role = standalone server\n"
        << "  disable netbios = yes\n  load printers = no\n"
        << "  printcap name = /dev/null\n  disable spoolss = yes\n"
        << "[" << kShare << "]\n  path = " << shared().string()
        << "\n  guest ok = yes\n  read only = no\n"
        << "  force user = root\n";
    std::string smbd = find_program("smbd"), conf = (dir / "smb.conf").string();
    std::string log = (dir / "smbd.log").string();
    std::vector<std::string> argv = {
        smbd, "--foreground", "--no-process-group", "--debug-stdout", "-d", "0", "-s", conf};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, smbd.c_str(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return false;
    smbd_group = pid;
    smbd_owner = ::getpid();
    std::atexit(stop_smbd);
    return wait_for([&] { return accepts(port); }, 30s);
  }

  ~Samba() { stop_smbd(); }
};

bool gvfs_fuse_mounted(const std::string& folder) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.find(" " + folder + " ") != std::string::npos &&
        line.find(" - " + std::string(hv::platform::kGvfsFuseType) + " ") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The user's tree: files in folders of 40, sizes up to kSmallMostKiB, one in kBigEvery of
// kBigMiB; content that neither compresses nor reads as holes. Its bytes.
uint64_t make_user_tree(const fs::path& root, long files) {
  uint64_t x = 0x9E3779B97F4A7C15ull, total = 0;
  std::vector<uint64_t> block;
  for (long i = 0; i < files; ++i) {
    fs::path folder =
        root / ("Folder " + std::to_string(i / 400)) / ("Sub " + std::to_string(i / 40));
    fs::create_directories(folder);
    bool big = i % kBigEvery == kBigEvery / 2;
    uint64_t size =
        big ? uint64_t(kBigMiB) << 20 : 512 + (uint64_t(i) * 7919) % (kSmallMostKiB << 10);
    block.resize((size + 7) / 8);
    for (auto& word : block) {  // splitmix64
      uint64_t z = (x += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      word = z ^ (z >> 31);
    }
    std::ofstream(
        folder / ((big ? "video " : "file ") + std::to_string(i) + (big ? ".mp4" : ".doc")),
        std::ios::binary)
        .write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(size));
    total += size;
  }
  return total;
}

struct ShareWorld {
  fs::path home;  // the program's $HOME; the tree is home/src
  fs::path gvfs;  // GVfs's FUSE folder
  uint16_t port;
  fs::path share_folder() const {
    return gvfs / hv::platform::gvfs_share_folder(kServer, kShare, port);
  }
};

// Child side: the host machine as the program makes it, reaching shares at the bench's port.
void become_program(const ShareWorld& w, const std::string& backup_folder) {
  hv::platform::HostOptions options;
  options.gvfs_folder = w.gvfs.string();
  options.smb_port = w.port;
  hv::platform::install_machine(std::make_unique<hv::platform::HostMachine>(options));
  auto saved = hv::update_settings([&](hv::Settings& s) -> hv::Result<void> {
    s.mode = "pick";
    s.picked = {"src"};
    s.dest = hv::Dest{std::string("\\\\") + kServer + "\\" + kShare, hv::PlaceKind::kNetwork,
                      std::string(kShare) + " on " + kServer, backup_folder};
    s.setup_done = true;
    s.terms_accepted = true;
    return {};
  });
  if (!saved) {
    std::cerr << "could not save the settings: " << saved.error() << "\n";
    _exit(1);
  }
}

// Child side: starts the session's GVfs daemon, waits for its FUSE folder, and connects the
// share as the network folder form does.
double connect_the_share(const ShareWorld& w) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) _exit(1);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "StartServiceByName", g_variant_new("(su)", "org.gtk.vfs.Daemon", 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply) g_variant_unref(reply);
  g_object_unref(bus);
  if (!wait_for([&] { return gvfs_fuse_mounted(w.gvfs.string()); }, 60s)) {
    std::cerr << "GVfs did not mount its FUSE folder " << w.gvfs << "\n";
    _exit(1);
  }
  become_program(w, "Backup");
  std::string no_password;
  hv::ShareReply r =
      hv::connect_share(std::string("\\\\") + kServer + "\\" + kShare, "", no_password, false);
  if (!r.ok) {
    std::cerr << "could not connect the share: " << r.message << "\n";
    _exit(1);
  }
  return 0;
}

// Child side: one first backup into `backup_folder` on the share, with its progress looked at
// every 50 ms. Prints the longest the progress stood still while bytes were left to count, and
// how long the job went on once every byte was counted: the page stands still at its end then.
double share_backup(const ShareWorld& w, const std::string& backup_folder, long files) {
  become_program(w, backup_folder);
  hv::AppState state = hv::new_app_state();
  state.job->with([](hv::Job& j) { j.running = true; });
  auto start = Clock::now();
  std::thread run([&] { hv::run_backup(state); });
  auto since = [&](Clock::time_point t) {
    return std::chrono::duration<double>(t - start).count();
  };
  uint64_t last_done = 0;
  Clock::time_point last_move{}, counted{};
  double longest = 0, longest_at = 0, longest_pct = 0;
  for (;;) {
    bool running = state.job->with([](hv::Job& j) { return j.running; });
    hv::Progress p = state.progress->copy();
    auto now = Clock::now();
    bool copying = p.bytes && p.total > 0 && counted == Clock::time_point{};
    if (copying && last_move == Clock::time_point{}) last_move = now;
    if (copying && (p.done != last_done || !running)) {
      double still = std::chrono::duration<double>(now - last_move).count();
      if (still > longest) {
        longest = still;
        longest_at = since(last_move);
        longest_pct = 100.0 * double(last_done) / double(p.total);
      }
      last_done = p.done;
      last_move = now;
      if (p.done >= p.total) counted = now;
    }
    if (!running) break;
    std::this_thread::sleep_for(50ms);
  }
  run.join();
  double seconds = since(Clock::now());
  hv::Job job = state.job->copy();
  long copied_files = job.result ? job.result->value("files_new", -1L) : -1;
  if (copied_files != files) {
    std::cerr << "backup onto the share: " << job.error.value_or("") << " copied " << copied_files
              << " new files, expected " << files << "\n";
    _exit(1);
  }
  std::printf(
      "       backup: progress stood still at most %.1f s while copying (from %.1f s, at %.1f "
      "%%); every byte counted at %.1f s, the job ended %.1f s later\n",
      longest, longest_at, longest_pct, since(counted), seconds - since(counted));
  std::fflush(stdout);
  return seconds;
}

// `rsync -rt` from `from` into `to`. GVfs refuses every change of permission bits, which rsync
// asks for new files and folders all the same and then counts as a failure (exit 23): with
// nothing else in its complaints (kept in `err`), that is a whole copy.
std::string rsync_command(const fs::path& from, const fs::path& to, const fs::path& err) {
  std::string e = shell_quoted(err);
  return "rsync -rt " + shell_quoted(from) + " " + shell_quoted(to) + " 2>" + e +
         "; rc=$?; [ $rc -eq 0 ] || { [ $rc -eq 23 ] && ! grep -v -e 'failed to set "
         "permissions' -e 'some files/attrs were not transferred' " +
         e + "; }";
}

// The case itself, inside the bench's own D-Bus session.
void share_case_in_session(const Options& o, const fs::path& work, const fs::path& session) {
  long files = o.files_given ? o.files : 8000;
  ShareWorld w{session / "home", session / "run/gvfs", 0};
  Samba samba{work / "samba"};
  std::printf(
      "\n== a Samba share on 127.0.0.1 through GVfs: first backup of a user's tree of %ld files "
      "against rsync -rt into the same GVfs folder\n",
      files);
  std::printf("load at start (1, 5, 15 min): %s\n", load_now().c_str());
  if (!samba.start()) {
    std::printf("smbd did not start: no share case (see %s)\n", (samba.dir / "smbd.log").c_str());
    return;
  }
  w.port = samba.port;
  uint64_t bytes = make_user_tree(w.home / "src", files);
  std::printf("the tree: %ld files, %.0f MB\n", files, double(bytes) / 1e6);
  std::fflush(stdout);
  in_child([&] { return connect_the_share(w); });
  bool rsync = have_program("rsync");
  if (!rsync) std::printf("rsync is not installed: no rsync side\n");

  std::vector<double> ratios;
  for (int run = 1; run <= o.runs; ++run) {
    std::string folder = "Backup " + std::to_string(run);
    std::string rsync_folder = "rsync " + std::to_string(run);
    Timed engine, peer;
    run_sides(
        run, [&] { engine = in_child([&] { return share_backup(w, folder, files); }); },
        [&] {
          if (!rsync) return;
          peer = peer_run(rsync_command(w.home / "src" / "", w.share_folder() / rsync_folder / "",
                                        work / "rsync.err"));
        });
    std::printf("run %d (%s first)  backup %.1f s", run, peer_first(run) ? "rsync" : "backup",
                engine.seconds);
    if (rsync) {
      ratios.push_back(engine.seconds / peer.seconds);
      std::printf("  rsync -rt %.1f s = %.2f", peer.seconds, ratios.back());
    }
    std::printf("  peak %.1f MB  load %s\n", engine.peak_mb, load_now().c_str());
    std::fflush(stdout);
    // Removed on the server's own disk: through the share it would take as long as a copy.
    fs::remove_all(samba.shared() / folder);
    fs::remove_all(samba.shared() / rsync_folder);
  }
  if (rsync) std::printf("median backup / rsync -rt %.2f (%d runs)\n", median(ratios), o.runs);
  std::printf("load at end (1, 5, 15 min): %s\n", load_now().c_str());
}

}  // namespace

void share_case(const Options& o, const fs::path& work, char** argv) {
  if (const char* session = std::getenv(kSessionVar)) {
    return share_case_in_session(o, work, session);
  }
  if (std::string why = missing_piece(); !why.empty()) {
    std::printf("\n== no share case: %s\n", why.c_str());
    return;
  }
  // The bench again, on a D-Bus session of its own with home and runtime folders of its own, so
  // the GVfs daemons it starts see nothing of the user's and end with it.
  fs::path session = work / "session";
  fs::create_directories(session / "run");
  fs::create_directories(session / "home");
  fs::permissions(session / "run", fs::perms::owner_all, fs::perm_options::replace);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    setenv(kSessionVar, session.c_str(), 1);
    setenv("HOME", (session / "home").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (session / "run").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (session / "home/.config").c_str(), 1);
    setenv("XDG_DATA_HOME", (session / "home/.local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (session / "home/.cache").c_str(), 1);
    unsetenv("HOLVANTA_PC");
    std::vector<char*> args = {const_cast<char*>("dbus-run-session"), const_cast<char*>("--"),
                               const_cast<char*>("/proc/self/exe")};
    std::string work_arg = (work / "in-session").string();
    for (char** a = argv + 1; *a; ++a) args.push_back(*a);
    // The last --case and work folder given count: this case alone, in a folder of its own.
    args.push_back(const_cast<char*>("--case"));
    args.push_back(const_cast<char*>("share"));
    args.push_back(work_arg.data());
    args.push_back(nullptr);
    // The bench's own path, as /proc/self/exe names dbus-run-session once it runs.
    std::string self = fs::read_symlink("/proc/self/exe").string();
    args[2] = self.data();
    execvp("dbus-run-session", args.data());
    _exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // GVfs's FUSE folder normally goes with its daemon; a lazy unmount makes sure.
  (void)std::system(("umount -l " + shell_quoted(session / "run/gvfs") + " 2>/dev/null").c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::cerr << "the share case failed (wait status " << status << ")\n";
  }
}

}  // namespace bench
