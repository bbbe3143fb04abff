// A release made as the vendor makes one: the real minisign signs a copy of the program, a local
// HTTPS server offers it, and the program, started from a folder of its own on a described
// machine, installs it over itself through the bridge and starts again as the new version.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/temp_pc.h"
#include "updates/update_fixtures.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::chrono::seconds kPatience{60};
constexpr fs::perms kRunnable = fs::perms::owner_all | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec;  // 0755

// The program as a process of its own, its output read line by line; killed when this ends.
class RunningProgram {
 public:
  RunningProgram(const std::string& program, const std::vector<std::string>& more_env) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    out_ = out[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> env(more_env);
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string argv0 = program;
    char* argv[] = {argv0.data(), nullptr};
    int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) throw std::runtime_error("the program cannot be started");
  }
  ~RunningProgram() {
    stop();
    ::close(out_);
  }

  pid_t pid() const { return pid_; }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // The next line it prints; "" when it ends, or prints nothing more while patience lasts.
  std::string next_line() {
    auto give_up = std::chrono::steady_clock::now() + kPatience;
    size_t end;
    while ((end = buffered_.find('\n')) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          give_up - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return "";
      buffered_.append(buf, static_cast<size_t>(n));
    }
    std::string line = buffered_.substr(0, end);
    buffered_.erase(0, end + 1);
    return line;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffered_;
};

// A session with the program's bridge, opened with the launch address it printed
// ("http://127.0.0.1:PORT/launch?code=...").
class Session {
 public:
  explicit Session(const std::string& launch_address) {
    std::string rest = launch_address.substr(std::string("http://127.0.0.1:").size());
    port_ = std::stoi(rest.substr(0, rest.find('/')));
    auto res = client().Get(rest.substr(rest.find('/')));
    std::string set_cookie = res ? res->get_header_value("Set-Cookie") : "";
    cookie_ = set_cookie.substr(0, set_cookie.find(';'));
  }

  httplib::Result post(const std::string& command) {
    return client().Post("/invoke/" + command, {{"Cookie", cookie_}}, "{}", "application/json");
  }

 private:
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(kPatience);
    return c;
  }
  int port_ = 0;
  std::string cookie_;
};

bool same_bytes(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  return fa && fb &&
         std::equal(std::istreambuf_iterator<char>(fa), std::istreambuf_iterator<char>(),
                    std::istreambuf_iterator<char>(fb), std::istreambuf_iterator<char>());
}

std::string manifest(std::string_view version, std::string_view url, std::string_view signature) {
  return nlohmann::json{{"version", version}, {"url", url}, {"signature", signature}}.dump();
}

TEST(UpdateRelease, ASignedReleaseInstallsThroughTheBridgeAndTheProgramStartsAgainAsIt) {
  TempDir dir;
  testing::make_tls_files(dir);
  testing::MinisignTool minisign(dir);

  // The release: the program with a mark after its end, so the new file is told from the old.
  const std::string package = dir.file("holvanta-backup");
  fs::copy_file(HV_PROGRAM, package);
  std::ofstream(package, std::ios::binary | std::ios::app) << "\nholvanta-backup 9.9.9\n";
  const std::string signature = minisign.sign(package, "holvanta-backup 9.9.9");

  // The server offers it until it has been fetched, and then nothing newer than this program.
  testing::HttpsTestServer server(dir.file("server.pem"), dir.file("server.key"));
  std::atomic<bool> fetched{false};
  const std::string url = server.url("/pkg/holvanta-backup");
  server.routes().Get("/backup/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        fetched ? manifest(HV_VERSION, url, signature) : manifest("9.9.9", url, signature),
        "application/json");
  });
  server.routes().Get("/pkg/holvanta-backup", [&](const httplib::Request&, httplib::Response& res) {
    fetched = true;
    res.set_content_provider(fs::file_size(package), "application/octet-stream",
                             [package](size_t offset, size_t length, httplib::DataSink& sink) {
                               std::ifstream in(package, std::ios::binary);
                               in.seekg(static_cast<std::streamoff>(offset));
                               std::string piece(std::min<size_t>(length, 1 << 20), '\0');
                               in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
                               return in.gcount() > 0 &&
                                      sink.write(piece.data(), static_cast<size_t>(in.gcount()));
                             });
  });

  // The program in a folder of its own, with what an install ended by kill -9 left there.
  const std::string app = dir.file("app");
  fs::create_directory(app);
  const std::string program = app + "/holvanta-backup";
  fs::copy_file(HV_PROGRAM, program);
  fs::permissions(program, kRunnable);
  const std::string leftover = app + "/.holvanta-backup.update-77";
  std::ofstream(leftover) << "part of a package";

  nlohmann::json pc = testing::TempPc::default_description();
  pc["updates"] = {{"base", server.url("")},
                   {"ca_file", dir.file("ca.pem")},
                   {"public_key", minisign.stored_public_key()}};
  fs::create_directories(dir.file("pc/C/Users/Ann/AppData/Roaming"));
  std::ofstream(dir.file("pc/pc.json")) << pc.dump();

  RunningProgram running(program,
                         {"HOLVANTA_PC=" + dir.file("pc/pc.json"), "HOLVANTA_NO_WINDOW=1"});
  const std::string first = running.next_line();
  ASSERT_TRUE(first.starts_with("http://127.0.0.1:")) << "the program printed: " << first;
  EXPECT_FALSE(fs::exists(leftover));

  // No reply: the connection ends as the process becomes the new program. Only a check that the
  // update thread began first answers at once, in one of its busy states; it installs as well.
  Session before(first);
  if (auto res = before.post("check_updates_now")) {
    std::string state = nlohmann::json::parse(res->body).value("state", "");
    ASSERT_TRUE(state == "checking" || state == "downloading" || state == "installing")
        << "check_updates_now answered " << res->body;
  }
  const std::string second = running.next_line();
  ASSERT_TRUE(second.starts_with("http://127.0.0.1:")) << "the program printed: " << second;

  // The same process runs the new file, which took the old one's place and mode.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(running.pid()) + "/exe"), program);
  EXPECT_TRUE(same_bytes(program, package));
  EXPECT_EQ(fs::status(program).permissions(), kRunnable);
  std::vector<std::string> in_app;
  for (const auto& entry : fs::directory_iterator(app)) {
    in_app.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(in_app, std::vector<std::string>{"holvanta-backup"});

  // It answers through the bridge, and finds nothing newer than itself now.
  Session after(second);
  std::string state;
  auto give_up = std::chrono::steady_clock::now() + kPatience;
  do {
    auto res = after.post("check_updates_now");
    ASSERT_TRUE(res && res->status == 200);
    state = nlohmann::json::parse(res->body).value("state", "");
  } while (state != "current" && std::chrono::steady_clock::now() < give_up);
  EXPECT_EQ(state, "current");
}

}  // namespace
}  // namespace hv
