// Network folders for real: a Samba server of the test's own on 127.0.0.1 with an open share and
// one that needs a login, reached through GIO and the GVfs daemons of the D-Bus session the
// test runs on (on_session_bus.sh), with a keyring of its own as the Secret Service. A piece
// this machine lacks makes the tests skip saying which.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "engine/backup_run.h"
#include "engine/older_copies.h"
#include "engine/restore_run.h"
#include "places/backup_place.h"
#include "places/shares.h"
#include "platform/host/gvfs_names.h"
#include "platform/host/host_machine.h"
#include "platform/host/host_secrets.h"
#include "platform/machine.h"
#include "records/settings_file.h"
#include "testing/backup_runs.h"
#include "testing/local_servers.h"
#include "testing/mounted_volume.h"
#include "testing/own_host.h"

extern char** environ;

namespace hv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::accepts;
using testing::find_program;
using testing::free_port;

constexpr char kServer[] = "127.0.0.1";
constexpr char kLoginShare[] = "Lögin Späce";  // a blank and non-ASCII letters
constexpr char kUser[] = "ann";
constexpr char kPassword[] = "Fjörd 7 Secret";
constexpr char kKeyringPassword[] = "test keyring";

std::string read_host(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls `done` until it holds or `limit` passes.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A program in a process group of its own, so stopping it ends every process it forked.
class Child {
 public:
  ~Child() { stop(); }

  // Standard output and error go to `log`; `input` is written to its standard input, which is
  // then closed. Without input it stays open until the program is stopped, as smbd in the
  // foreground ends when it closes.
  bool start(const std::vector<std::string>& argv, const std::string& log,
             const std::string& input = {}) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    if (rc == 0 && !input.empty()) (void)!::write(in[1], input.data(), input.size());
    if (input.empty()) {
      stdin_ = in[1];
    } else {
      ::close(in[1]);
    }
    group_ = rc == 0 ? pid_ : 0;
    if (rc != 0) pid_ = 0;
    return rc == 0;
  }

  // Whether the program itself still runs (reaping it when it has ended).
  bool running() {
    if (pid_ != 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = 0;
    return pid_ != 0;
  }

  void stop() {
    if (group_ == 0) return;
    ::kill(-group_, SIGTERM);
    if (!wait_for([&] { return !running() && ::kill(-group_, 0) != 0; }, 20s)) {
      ::kill(-group_, SIGKILL);
    }
    if (pid_ != 0) ::waitpid(pid_, nullptr, 0);
    if (stdin_ >= 0) ::close(stdin_);
    pid_ = group_ = 0;
    stdin_ = -1;
  }

 private:
  int stdin_ = -1;
  pid_t pid_ = 0;
  pid_t group_ = 0;
};

bool session_has(const char* name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      nullptr);
  gboolean has = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &has);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return has;
}

// Asks the session bus to start a service (the GVfs daemon) without waiting for it otherwise.
void start_service(const char* name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "StartServiceByName", g_variant_new("(su)", name, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, nullptr);
  if (reply) g_variant_unref(reply);
  g_object_unref(bus);
}

bool is_mounted(const std::string& folder, std::string_view fs_type) {
  std::istringstream lines(read_host("/proc/self/mountinfo"));
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" " + folder + " ") != std::string::npos &&
        line.find(" - " + std::string(fs_type) + " ") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Unmounts a share GVfs holds, as the file manager's eject does, and waits for GVfs to answer.
bool unmount_share(const std::string& uri) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GFile* file = g_file_new_for_uri(uri.c_str());
  GMount* mount = g_file_find_enclosing_mount(file, nullptr, nullptr);
  bool done = mount == nullptr, ok = false;
  struct State {
    bool* done;
    bool* ok;
  } state{&done, &ok};
  if (mount) {
    g_mount_unmount_with_operation(
        mount, G_MOUNT_UNMOUNT_NONE, nullptr, nullptr,
        [](GObject* m, GAsyncResult* r, gpointer data) {
          auto* s = static_cast<State*>(data);
          *s->ok = g_mount_unmount_with_operation_finish(G_MOUNT(m), r, nullptr);
          *s->done = true;
        },
        &state);
  }
  while (!done) g_main_context_iteration(context, TRUE);
  if (mount) g_object_unref(mount);
  g_object_unref(file);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return ok;
}

// Takes the logins the program kept for the test's server out of the keyring (the program's
// own schema name, matched on the server alone).
void forget_share_logins() {
  SecretSchema schema{};
  schema.name = "org.holvanta.Backup.ShareLogin";
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {"server", SECRET_SCHEMA_ATTRIBUTE_STRING};
  secret_password_clear_sync(&schema, nullptr, nullptr, "server", kServer, nullptr);
}

// The Samba server, the keyring and the GVfs daemons, shared by the tests; why they could not
// be had, when they could not.
struct Network {
  std::string why_not;
  std::string dir;
  std::string gvfs_folder;
  uint16_t port = 0;
  Child smbd;
  Child keyring;

  std::string conf() const { return dir + "/smb.conf"; }
  std::string smb_log() const { return read_host(dir + "/smbd.log"); }

  void start() { why_not = start_all(); }

  std::string start_all() {
    if (::getuid() != 0) return "Samba's server needs root to serve the shares as their user";
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!bus || !runtime) {
      return "no D-Bus session with a runtime folder of its own: run the test through "
             "backend/tests/network/on_session_bus.sh, as ctest does";
    }
    std::string smbd_path = find_program("smbd"), smbpasswd = find_program("smbpasswd");
    std::string keyring_path = find_program("gnome-keyring-daemon");
    if (smbd_path.empty() || smbpasswd.empty()) {
      return "Samba's smbd or smbpasswd is missing (Debian packages samba, samba-common-bin)";
    }
    if (keyring_path.empty())
      return "gnome-keyring-daemon is missing (Debian package gnome-keyring)";
    if (find_program("gvfs/gvfsd-smb").empty() && find_program("gvfsd-smb").empty()) {
      return "GVfs's SMB backend is missing (Debian packages gvfs-daemons, gvfs-backends)";
    }
    if (int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC); fd < 0) {
      return "/dev/fuse cannot be opened: GVfs cannot show a share's files in its FUSE folder";
    } else {
      ::close(fd);
    }

    dir = testing::temp_folder("hv-network");
    for (const char* sub : {"open", "login", "private", "lock", "state", "cache", "pid", "rpc"}) {
      fs::create_directories(dir + "/" + sub);
    }
    fs::permissions(dir + "/open", fs::perms::all);
    fs::permissions(dir + "/login", fs::perms::all);
    port = free_port();
    std::ofstream(dir + "/users.map") << "root = " << kUser << "\n";
    // The shares' room is the server's word, not that of the disk the test runs on: 1 TB, half
    // of it free (in blocks of 1024 bytes).
    std::ofstream(dir + "/dfree") << "#!/bin/sh\necho 1000000000 500000000 1024\n";
    fs::permissions(dir + "/dfree", fs::perms::owner_all);
    std::ofstream(conf()) << "[global]\n"
                          << "  smb ports = " << port << "\n"
                          << "  interfaces = 127.0.0.1\n  bind interfaces only = yes\n"
                          << "  private dir = " << dir << "/private\n"
                          << "  lock directory = " << dir << "/lock\n"
                          << "  state directory = " << dir << "/state\n"
                          << "  cache directory = " << dir << "/cache\n"
                          << "  pid directory = " << dir << "/pid\n"
                          << "  ncalrpc dir = " << dir << "/rpc\n"
                          << "  passdb backend = tdbsam:" << dir
                          << "/private/passdb.tdb\n"
                          // The login's user is the Unix user root: the test adds no users.
                          << "  username map = " << dir << "/users.map\n"
                          << "  dfree command = " << dir << "/dfree\n"
                          << "  server role = standalone server\n  disable netbios = yes\n"
                          << "  load printers = no\n  printcap name = /dev/null\n"
                          << "  disable spoolss = yes\n  map to guest = never\n"
                          << "[open]\n  path = " << dir << "/open\n"
                          << "  guest ok = yes\n  read only = no\n  force user = root\n"
                          << "[" << kLoginShare << "]\n  path = " << dir << "/login\n"
                          << "  valid users = root\n  read only = no\n  force user = root\n";
    std::string pw = std::string(kPassword) + "\n" + kPassword + "\n";
    Child add_user;
    if (!add_user.start({smbpasswd, "-c", conf(), "-a", "-s", "root"}, dir + "/smbpasswd.log",
                        pw) ||
        !wait_for([&] { return !add_user.running(); })) {
      return "smbpasswd could not add the test's Samba user: " + read_host(dir + "/smbpasswd.log");
    }
    if (!smbd.start({smbd_path, "--foreground", "--no-process-group", "--debug-stdout", "-d", "1",
                     "-s", conf()},
                    dir + "/smbd.log")) {
      return "smbd could not be started";
    }
    if (!wait_for([&] { return accepts(port) || !smbd.running(); }) || !smbd.running()) {
      return "smbd did not listen on 127.0.0.1:" + std::to_string(port) + ": " + smb_log();
    }

    // The keyring first, unlocked, before anything asks the bus for a Secret Service.
    if (!keyring.start({keyring_path, "--foreground", "--unlock", "--components=secrets"},
                       dir + "/keyring.log", kKeyringPassword)) {
      return "gnome-keyring-daemon could not be started";
    }
    if (!wait_for([] { return session_has("org.freedesktop.secrets"); })) {
      return "the keyring did not offer the Secret Service: " + read_host(dir + "/keyring.log");
    }

    gvfs_folder = std::string(runtime) + "/gvfs";
    start_service("org.gtk.vfs.Daemon");
    if (!wait_for([&] { return is_mounted(gvfs_folder, platform::kGvfsFuseType); })) {
      return "GVfs did not mount its FUSE folder " + gvfs_folder;
    }
    return {};
  }

  void stop() {
    // The session's daemons outlive the suite: what the tests left there goes, so that a second
    // run in the same process (--gtest_repeat) starts as the first did.
    if (why_not.empty()) {
      unmount_share(platform::smb_uri(kServer, "open", port));
      unmount_share(login_uri());
      forget_share_logins();
    }
    smbd.stop();
    keyring.stop();
    // The process keeps its link to the keyring it asked first; the next one is another.
    secret_service_disconnect();
    if (!dir.empty()) fs::remove_all(dir);
  }

  std::string login_uri() const { return platform::smb_uri(kServer, kLoginShare, port); }
  std::unique_ptr<platform::HostMachine> machine() const {
    platform::HostOptions options = testing::own_host_options(dir);
    options.smb_port = port;
    options.gvfs_folder = gvfs_folder;
    return std::make_unique<platform::HostMachine>(options);
  }
};

Network* network = nullptr;

class NetworkFolders : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    network = new Network;
    network->start();
  }
  static void TearDownTestSuite() {
    network->stop();
    delete network;
    network = nullptr;
  }
  void SetUp() override {
    if (!network->why_not.empty()) GTEST_SKIP() << network->why_not;
    installed_.emplace(network->machine());
  }

  ShareReply connect(const std::string& path, const std::string& user, std::string password,
                     bool remember = false) {
    return connect_share(path, user, password, remember);
  }
  static std::string root(const char* share) {
    return std::string("\\\\") + kServer + "\\" + share;
  }

  // The open share is the backup's place, and Documents what it backs up.
  static void back_up_documents_to_the_open_share() {
    FolderReply chosen =
        set_destination(root("open"), "network", "open on 127.0.0.1", "Holvanta Backup Net");
    ASSERT_TRUE(chosen.ok) << chosen.message;
    ASSERT_TRUE(update_settings([](Settings& s) -> Result<void> {
      s.mode = "pick";
      s.picked = {"Documents"};
      return {};
    }));
  }

  std::optional<platform::ScopedMachine> installed_;
};

TEST_F(NetworkFolders, OpenShareConnectsAsAGuestAndMapsItsFolderBothWays) {
  ShareReply r = connect("smb://" + std::string(kServer) + "/open/Family", "", "");
  EXPECT_EQ(r.status, "ok") << r.message;
  EXPECT_EQ(r.label, "Family on 127.0.0.1");
  EXPECT_TRUE(fs::is_directory(network->dir + "/open/Family")) << "made on the server";

  auto& m = platform::machine();
  std::string folder = network->gvfs_folder + "/smb-share:port=" + std::to_string(network->port) +
                       ",server=127.0.0.1,share=open";
  auto host = m.host_path(root("open") + "\\Family");
  ASSERT_TRUE(host) << host.error().message();
  EXPECT_EQ(*host, folder + "/Family");
  auto& hm = static_cast<platform::HostMachine&>(m);
  EXPECT_EQ(hm.windows_path(folder + "/Family"), root("open") + "\\Family");
  // GVfs keeps the share name in lower case; Windows paths in either case name the same share.
  EXPECT_TRUE(m.get_attributes(std::string("\\\\127.0.0.1\\OPEN\\family")));
}

TEST_F(NetworkFolders, MissingShareAndServerThatIsOffAreTold) {
  ShareReply r = connect(root("nosuch"), "", "");
  EXPECT_EQ(r.status, "no_share") << r.message;
  EXPECT_TRUE(share_attempts().backing_off("\\\\127.0.0.1\\nosuch"));
  // Nothing listens at the test's port on this loopback address.
  r = connect("\\\\127.0.0.2\\open", "", "");
  EXPECT_EQ(r.status, "not_found") << r.message;
}

TEST_F(NetworkFolders, LoginShareNeedsTheRightLoginWhichIsRememberedInTheKeyring) {
  std::string path = root(kLoginShare);
  ShareReply r = connect(path, "", "");
  EXPECT_EQ(r.status, "need_login") << r.message;
  r = connect(path, kUser, "wrong password", true);
  EXPECT_EQ(r.status, "wrong_login") << r.message;
  EXPECT_FALSE(platform::find_share_login(kServer)) << "a refused login is not kept";

  r = connect(path + "\\Ann", std::string(" ") + kUser + " ", kPassword, true);
  ASSERT_EQ(r.status, "ok") << r.message;
  EXPECT_EQ(r.label, "Ann on 127.0.0.1");
  EXPECT_TRUE(fs::is_directory(network->dir + "/login/Ann"));
  auto kept = platform::find_share_login("127.0.0.1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->user, kUser);
  EXPECT_EQ(kept->password, kPassword);
  // The keyring's own file holds it sealed; no file the program or the desktop wrote holds it.
  for (const char* base : {"HOME", "XDG_RUNTIME_DIR"}) {
    const char* top = std::getenv(base);
    for (auto it =
             fs::recursive_directory_iterator(top, fs::directory_options::skip_permission_denied);
         it != fs::end(it); ++it) {
      if (it->path() == network->gvfs_folder) {
        it.disable_recursion_pending();  // the shares themselves
        continue;
      }
      if (it->is_regular_file()) {
        EXPECT_EQ(read_host(it->path()).find(kPassword), std::string::npos) << it->path();
      }
    }
  }

  // Disconnected, and a program started afresh: the login comes back from the keyring.
  ASSERT_TRUE(unmount_share(network->login_uri()));
  std::string folder =
      network->gvfs_folder + "/" + platform::gvfs_share_folder(kServer, kLoginShare, network->port);
  // The kernel may keep the folder's name for a moment after GVfs has let it go.
  ASSERT_TRUE(wait_for([&] {
    std::error_code ec;
    return !fs::exists(folder, ec) && !ec;
  })) << "GVfs still shows the share";
  installed_.reset();
  installed_.emplace(network->machine());
  ASSERT_FALSE(platform::machine().get_attributes(path + "\\Ann")) << "still connected";
  r = connect(path + "\\Ann", "", "");
  EXPECT_EQ(r.status, "ok") << r.message;
  EXPECT_TRUE(ensure_share(path));
}

TEST_F(NetworkFolders, BackupIntoTheShareIsReadBackThroughSamba) {
  const char* home = std::getenv("HOME");
  std::map<std::string, std::string> files = {{"report.txt", "the year's report"},
                                              {"Fotos/Café 1.jpg", std::string(70000, 'x')},
                                              {"Notes on things.md", "notes"}};
  for (const auto& [rel, bytes] : files) {
    fs::path p = fs::path(home) / "Documents" / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  ASSERT_NO_FATAL_FAILURE(back_up_documents_to_the_open_share());
  hv::Run run = testing::back_up();
  ASSERT_TRUE(run.ok) << run.message;

  // Everything the share holds, fetched by Samba's own client.
  std::string fetched = network->dir + "/fetched";
  fs::create_directories(fetched);
  Child client;
  ASSERT_TRUE(client.start(
      {find_program("smbclient"), "//127.0.0.1/open", "-p", std::to_string(network->port), "-N",
       "-c", "prompt OFF; recurse ON; lcd " + fetched + "; mget *"},
      network->dir + "/smbclient.log"));
  ASSERT_TRUE(wait_for([&] { return !client.running(); }));
  std::map<std::string, std::string> copies;
  for (const auto& e : fs::recursive_directory_iterator(fetched)) {
    std::string rel = fs::relative(e.path(), fetched).string();
    if (e.is_regular_file() && rel.find("Documents/") != std::string::npos) {
      copies[rel.substr(rel.find("Documents/") + 10)] = read_host(e.path());
    }
  }
  EXPECT_EQ(copies, files) << read_host(network->dir + "/smbclient.log");
}

TEST_F(NetworkFolders, CopiesOnTheShareKeepTheirTimesSoANoChangeBackupCopiesNothing) {
  // Whole seconds in 2021, each its own: what a share keeps to the second.
  const fs::path docs = fs::path(std::getenv("HOME")) / "Documents" / "Times";
  const std::map<std::string, int64_t> times = {
      {"a.txt", 1'610'000'001}, {"b.txt", 1'620'000'002}, {"Sub/c.txt", 1'630'000'003}};
  for (const auto& [rel, secs] : times) {
    fs::path p = docs / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << rel;
    const struct timespec both[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), both, 0), 0);
  }
  ASSERT_NO_FATAL_FAILURE(back_up_documents_to_the_open_share());
  hv::Run first = testing::back_up();
  ASSERT_TRUE(first.ok) << first.message;
  EXPECT_TRUE(first.problems.empty()) << first.problems.front();
  const size_t older = list_older_copies(first.place.value_or("")).size();

  hv::Run again = testing::back_up();
  ASSERT_TRUE(again.ok) << again.message;
  EXPECT_EQ(again.files_new + again.files_changed, 0u);
  EXPECT_EQ(list_older_copies(again.place.value_or("")).size(), older);

  std::string into = "C:" + network->dir + "/restored";
  std::replace(into.begin(), into.end(), '/', '\\');
  ASSERT_TRUE(platform::machine().create_dirs(into));
  AppState restore = new_app_state();
  restore.job->with([](Job& j) { j.running = true; });
  run_restore(restore, first.place.value_or("") + "\\Documents\\Times", "Times", into);
  auto restored = restore.job->copy().result;
  ASSERT_TRUE(restored) << restore.job->copy().error.value_or("");
  for (const auto& [rel, secs] : times) {
    SCOPED_TRACE(rel);
    std::string rel_path = rel;
    std::replace(rel_path.begin(), rel_path.end(), '/', '\\');
    for (const std::string& copy : {first.place.value_or("") + "\\Documents\\Times\\" + rel_path,
                                    (*restored)["dest"].get<std::string>() + "\\" + rel_path}) {
      auto info = platform::machine().metadata(copy, false);
      ASSERT_TRUE(info) << copy;
      EXPECT_EQ(info->last_write / 10'000'000 - 11'644'473'600, secs) << copy;
    }
  }
}

// The times as the server stores them, looked at one by one, not through GVfs: a few thousand
// copies give the volume's late stamps their chance, which three files rarely do.
TEST_F(NetworkFolders, EveryCopyOfAFirstBackupKeepsItsTimeSoTheNextCopiesOnlyWhatChanged) {
  const fs::path docs = fs::path(std::getenv("HOME")) / "Documents" / "Many";
  constexpr int kFiles = 2000, kFolders = 20;
  std::map<std::string, int64_t> times;
  for (int i = 0; i < kFiles; ++i) {
    std::string rel = "F" + std::to_string(i % kFolders) + "/file " + std::to_string(i) + ".txt";
    fs::path p = docs / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << rel << std::string(i % 5000, 'x');
    int64_t secs = 1'600'000'000 + int64_t{i} * 7;
    const struct timespec both[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), both, 0), 0);
    times[rel] = secs;
  }
  ASSERT_NO_FATAL_FAILURE(back_up_documents_to_the_open_share());
  hv::Run first = testing::back_up();
  ASSERT_TRUE(first.ok) << first.message;
  EXPECT_EQ(first.files_new, uint64_t{kFiles});
  EXPECT_TRUE(first.problems.empty()) << first.problems.front();

  // The backup folder as the server holds it.
  auto host = platform::machine().host_path(first.place.value_or(""));
  ASSERT_TRUE(host) << host.error().message();
  const std::string share =
      network->gvfs_folder + "/" + platform::gvfs_share_folder(kServer, "open", network->port);
  const fs::path on_server = fs::path(network->dir) / "open" / fs::relative(*host, share);
  size_t wrong = 0;
  for (const auto& [rel, secs] : times) {
    struct stat st {};
    fs::path copy = on_server / "Documents" / "Many" / rel;
    ASSERT_EQ(::stat(copy.c_str(), &st), 0) << copy;
    if (st.st_mtim.tv_sec != secs && ++wrong <= 5) {
      ADD_FAILURE() << copy << " has " << st.st_mtim.tv_sec << ", not " << secs;
    }
  }
  EXPECT_EQ(wrong, 0u) << "copies with a time not their file's";

  for (const char* rel : {"F1/file 1.txt", "F2/file 1002.txt"}) {
    std::ofstream(docs / rel, std::ios::binary | std::ios::app) << " changed";
    const struct timespec both[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (docs / rel).c_str(), both, 0), 0);
  }
  hv::Run again = testing::back_up();
  ASSERT_TRUE(again.ok) << again.message;
  EXPECT_EQ(again.files_new, 0u);
  EXPECT_EQ(again.files_changed, 2u);
  size_t older = 0;
  for (const auto& e : fs::recursive_directory_iterator(on_server / kOlderCopies)) {
    older += e.is_regular_file();
  }
  EXPECT_EQ(older, 2u) << "only the two changed files have older copies";
}

}  // namespace
}  // namespace hv
