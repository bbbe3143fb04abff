#include "shell/bridge.h"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/commands.h"
#include "platform/spawn.h"
#include "shell/channels.h"
#include "shell/gated_server.h"
#include "testing/temp_pc.h"

namespace hv {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using SteadyClock = std::chrono::steady_clock;

// How long a test waits for something that should happen at once, so that a busy machine
// never fails it; a working bridge answers in far less.
constexpr seconds kPatience{60};

std::string ui_file(const std::string& name) {
  std::ifstream in(std::string(HV_UI_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One TCP connection to the bridge, written and read byte by byte as a client would.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    EXPECT_TRUE(connected_);
    // A server that stops reading must not hold a sender for good.
    timeval limit{kPatience.count(), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // False once the server no longer takes what is sent.
  bool send_all(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Everything the server sends until it closes the connection.
  std::string read_to_end() {
    std::string out;
    while (read_some(out)) {
    }
    return out;
  }

  // The status of the answer, read as far as its first line; 0 when none comes.
  int status() {
    std::string out;
    while (out.find("\r\n") == std::string::npos && read_some(out)) {
    }
    if (!out.starts_with("HTTP/1.1 ") || out.size() < 12) return 0;
    return std::stoi(out.substr(9, 3));
  }

  // The head of the answer, as far as its blank line; empty when none comes.
  std::string answer_head() {
    std::string out;
    while (out.find("\r\n\r\n") == std::string::npos && read_some(out)) {
    }
    size_t end = out.find("\r\n\r\n");
    return end == std::string::npos ? "" : out.substr(0, end + 2);
  }

  // Whether the server has closed the connection, waiting for that up to kPatience.
  bool closed_by_server() {
    std::string ignored;
    while (read_some(ignored)) {
    }
    return !timed_out_;
  }

  // The port this end of the connection was given.
  int local_port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }

  // Still open: the server has neither sent anything nor closed it.
  bool open() {
    pollfd p{fd_, POLLIN, 0};
    return connected_ && ::poll(&p, 1, 0) == 0;
  }

 private:
  // Appends what arrives within kPatience; false at the end of the connection or on time-out.
  bool read_some(std::string& out) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(milliseconds(kPatience).count())) <= 0) {
      timed_out_ = true;
      return false;
    }
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  bool timed_out_ = false;
};

// The program's commands, `count`, which shows whether a request ran anything, and `hold` and
// `block`, whose calls wait until the test lets them go (as on a volume that hangs) on a worker
// and on the ordered thread, behind a started bridge on Ann's PC.
class BridgeTest : public ::testing::Test {
 protected:
  explicit BridgeTest(ConnectionLimits limits = {}, ReplyLimits replies = {})
      : bridge_(context_, dispatcher_, limits, replies) {
    EXPECT_TRUE(bridge_.start());
    host_ = bridge_.origin().substr(std::string("http://").size());
    port_ = std::stoi(host_.substr(host_.find(':') + 1));
  }
  ~BridgeTest() override { release_holds(); }

  CommandTable commands() {
    CommandTable table = app_commands(state_);
    table.add_sync("count", [this](Args&) {
      ++counted_;
      return Reply::null();
    });
    table.add_async("hold", [this](Args&) -> std::variant<Reply, AsyncBody> {
      return [this] { return wait_for_release(); };
    });
    table.add_sync("block", [this](Args&) { return wait_for_release(); });
    return table;
  }

  Reply wait_for_release() {
    std::unique_lock lock(hold_mu_);
    ++holding_;
    hold_changed_.notify_all();
    hold_changed_.wait(lock, [&] { return released_; });
    return Reply::value("held");
  }

  // Waits until `count` hold calls are waiting at once.
  bool holding(int count) {
    std::unique_lock lock(hold_mu_);
    return hold_changed_.wait_for(lock, kPatience, [&] { return holding_ >= count; });
  }

  void release_holds() {
    {
      std::lock_guard lock(hold_mu_);
      released_ = true;
    }
    hold_changed_.notify_all();
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_decompress(false);
    c.set_read_timeout(kPatience);
    return c;
  }

  // A request's head for a raw connection, with the Host the bridge accepts.
  std::string head(std::string_view line, std::string_view headers = "") {
    return std::string(line) + " HTTP/1.1\r\nHost: " + host_ + "\r\n" + std::string(headers) +
           "\r\n";
  }

  // Trades the launch code for the session cookie's "name=value".
  std::string launch() {
    std::string address = bridge_.launch_address();
    auto res = client().Get(address.substr(bridge_.origin().size()));
    EXPECT_TRUE(res);
    if (!res) return "";
    // A refresh, not a redirect, so the page's request is same-site and carries the cookie.
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find(R"(<meta http-equiv="refresh" content="0; url=/index.html">)"),
              std::string::npos);
    EXPECT_TRUE(res->has_header("Content-Security-Policy"));
    std::string set_cookie = res->get_header_value("Set-Cookie");
    EXPECT_NE(set_cookie.find("; HttpOnly"), std::string::npos);
    EXPECT_NE(set_cookie.find("; SameSite=Strict"), std::string::npos);
    return set_cookie.substr(0, set_cookie.find(';'));
  }

  testing::TempPc pc_;
  AppState state_ = new_app_state();
  std::atomic<int> counted_{0};
  std::mutex hold_mu_;
  std::condition_variable hold_changed_;
  int holding_ = 0;
  bool released_ = false;
  AppContext context_ = build_app_context(built_page());
  Dispatcher dispatcher_{commands()};
  Bridge bridge_;
  std::string host_;
  int port_ = 0;
};

TEST_F(BridgeTest, EveryRequestOutsideThePagesSessionIsRefusedAndRunsNothing) {
  std::string cookie = launch();
  ASSERT_FALSE(cookie.empty());
  struct Case {
    std::string what;
    httplib::Headers headers;
    std::string path = "/invoke/count";
  };
  std::vector<Case> cases = {
      {"no cookie", {}},
      {"a wrong cookie", {{"Cookie", "hv_session=" + std::string(64, '0')}}},
      {"a wrong Host", {{"Cookie", cookie}, {"Host", "localhost:" + std::to_string(port_)}}},
      {"a rebinding Host", {{"Cookie", cookie}, {"Host", "evil.example"}}},
      {"a foreign Origin", {{"Cookie", cookie}, {"Origin", "http://evil.example"}}},
      {"a null Origin", {{"Cookie", cookie}, {"Origin", "null"}}},
      {"another port's Origin",
       {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:" + std::to_string(port_ + 1)}}},
      {"two Origins",
       {{"Cookie", cookie}, {"Origin", bridge_.origin()}, {"Origin", "http://evil.example"}}},
      {"the page call without cookie", {}, "/call"},
  };
  for (const Case& c : cases) {
    auto res =
        client().Post(c.path, c.headers, R"({"channel":"k","id":1,"name":"count","args":{}})",
                      "application/json");
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, 403) << c.what;
  }
  for (const char* path : {"/index.html", "/app.js", "/events?channel=k"}) {
    auto res = client().Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << path;
  }
  // The launch code works once, and only the code itself works.
  std::string launch_path = "/launch?code=" + std::string(64, 'a');
  EXPECT_EQ(client().Get(launch_path)->status, 403);
  EXPECT_EQ(client().Get("/launch")->status, 403);

  // The session itself, with or without its own Origin, gets through. Its call is queued
  // behind any that had slipped through above, so the count shows those too.
  auto own = client().Post("/invoke/count", {{"Cookie", cookie}, {"Origin", bridge_.origin()}},
                           "{}", "application/json");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
  EXPECT_EQ(counted_, 1);
}

TEST_F(BridgeTest, LaunchCodeIsTradedOnce) {
  std::string address = bridge_.launch_address().substr(bridge_.origin().size());
  ASSERT_FALSE(launch().empty());
  auto again = client().Get(address);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 403);
  EXPECT_FALSE(again->has_header("Set-Cookie"));
}

TEST_F(BridgeTest, InvokeAnswersWithTheReplyOrItsErrorText) {
  httplib::Headers session = {{"Cookie", launch()}};
  auto status = client().Post("/invoke/job_status", session, "{}", "application/json");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(status->body, dispatcher_.dispatch("job_status").text);
  EXPECT_EQ(json::parse(status->body)["job"]["running"], false);

  auto no_body = client().Post("/invoke/job_status", session, "", "application/json");
  EXPECT_EQ(no_body->status, 200);

  struct Case {
    std::string path, body, error;
  };
  for (const Case& c : std::vector<Case>{
           {"/invoke/no_such", "{}", "Command no_such not found"},
           {"/invoke/pause_job", R"({"on": 1})",
            "invalid args `on` for command `pause_job`: invalid type: integer, expected a "
            "boolean"},
           {"/invoke/pause_job", R"({"on": true, "on": false})",
            "invalid args for command `pause_job`: "},
       }) {
    auto res = client().Post(c.path, session, c.body, "application/json");
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 422) << c.path;
    std::string error = json::parse(res->body).at("error");
    EXPECT_TRUE(error.starts_with(c.error)) << error;
  }
}

// The server's end of a loopback connection in this process: the socket on `server_port` whose
// peer is `client_port`; -1 when there is none.
int server_end(int server_port, int client_port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in mine{}, peer{};
    socklen_t mine_len = sizeof(mine), peer_len = sizeof(peer);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
        mine.sin_family != AF_INET) {
      continue;
    }
    if (ntohs(mine.sin_port) == server_port && ntohs(peer.sin_port) == client_port) return fd;
  }
  return -1;
}

// An answer's head and body are separate writes: unless the server's end sends at once, a
// kept-alive script waits for the client's delayed acknowledgement on every call after the first.
TEST_F(BridgeTest, KeptAliveAnswersAreSentWithoutWaitingForAcknowledgement) {
  std::string cookie = launch();
  RawConnection conn(port_);
  ASSERT_TRUE(conn.send_all(
      head("POST /invoke/job_status", "Cookie: " + cookie + "\r\nContent-Length: 2\r\n") + "{}"));
  ASSERT_EQ(conn.status(), 200);
  int fd = server_end(port_, conn.local_port());
  ASSERT_GE(fd, 0);
  int nodelay = 0;
  socklen_t len = sizeof(nodelay);
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0);
}

// The page reads the report by its keys' order; check them as they arrive over the wire.
TEST_F(BridgeTest, DataReportKeysComeInTheirOrder) {
  ASSERT_TRUE(dispatcher_
                  .dispatch("set_destination", R"({"root": "E:\\", "kind": "removable",)"
                                               R"( "label": "Backup", "folder": "B"})")
                  .ok);
  auto res = client().Post("/invoke/data_report", {{"Cookie", launch()}}, R"({"force": true})",
                           "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto keys = [](const nlohmann::ordered_json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
  };
  auto report = nlohmann::ordered_json::parse(res->body);
  EXPECT_EQ(keys(report), (std::vector<std::string>{"made", "seconds", "total_files", "total_bytes",
                                                    "backup", "lines"}));
  EXPECT_EQ(keys(report["backup"]),
            (std::vector<std::string>{"name", "path", "place", "present", "exists", "used", "free",
                                      "last_ok", "next_files", "next_bytes", "fetch_files",
                                      "fetch_bytes"}));
  ASSERT_FALSE(report["lines"].empty());
  for (const auto& line : report["lines"]) {
    EXPECT_EQ(keys(line), (std::vector<std::string>{"section", "kind", "title", "summary", "text",
                                                    "facts", "path", "action", "arg", "label"}));
    for (const auto& fact : line["facts"]) {
      EXPECT_TRUE(fact.is_array() && fact.size() == 2 && fact[0].is_string() &&
                  fact[1].is_string());
    }
  }
}

TEST_F(BridgeTest, InvokeWithoutABodyTakesTheEmptyArgumentObject) {
  std::string cookie = "Cookie: " + launch() + "\r\nConnection: close\r\n";
  struct Case {
    std::string command;
    int status;
    std::string reply;
  };
  for (const Case& c : std::vector<Case>{
           {"count", 200, "null"},
           {"pause_job", 422,
            R"({"error":"invalid args `on` for command `pause_job`: command pause_job missing )"
            R"(required key on"})"},
       }) {
    // No Content-Length and no chunks: a request without a body.
    RawConnection conn(port_);
    ASSERT_TRUE(conn.send_all(head("POST /invoke/" + c.command, cookie)));
    std::string answer = conn.read_to_end();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status))) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.reply)) << answer;
  }
  EXPECT_EQ(counted_, 1);
}

TEST_F(BridgeTest, LargeBodyIsRefusedAndRunsNothing) {
  std::string cookie = launch();
  httplib::Headers session = {{"Cookie", cookie}};
  std::string big = "{\"pad\":\"" + std::string(Bridge::kMaxBody, 'x') + "\"}";
  for (const char* path : {"/invoke/count", "/call"}) {
    auto res = client().Post(path, session, big, "application/json");
    ASSERT_TRUE(res) << path << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 413) << path;
  }
  // A length past the cap is refused before a byte of the body is read.
  RawConnection announced(port_);
  ASSERT_TRUE(announced.send_all(
      head("POST /invoke/count", "Cookie: " + cookie + "\r\nContent-Length: 300000000000\r\n")));
  EXPECT_EQ(announced.status(), 413);
  EXPECT_TRUE(announced.closed_by_server());
  EXPECT_EQ(counted_, 0);
}

// A body sent in chunks is held to the same cap: the bridge stops reading at the cap, answers,
// and closes, so a sender offering far more is cut off after what the socket buffers hold.
// Requests for other routes are refused before their body is read at all.
TEST_F(BridgeTest, ChunkedBodiesAreHeldToTheCapAndStopBeingRead) {
  std::string cookie = "Cookie: " + launch() + "\r\nTransfer-Encoding: chunked\r\n";
  constexpr size_t kChunk = 64 << 10;
  constexpr size_t kEndless = size_t{1} << 30;
  constexpr size_t kBuffered = 64 << 20;  // far more than any socket buffers on the way
  struct Case {
    std::string line;
    size_t offered;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"POST /invoke/count", 2 << 20, 413},
           {"POST /call", 2 << 20, 413},
           {"POST /invoke/count", kEndless, 413},
           {"POST /elsewhere", kEndless, 404},
           {"PUT /call", kEndless, 405},
       }) {
    RawConnection conn(port_);
    ASSERT_TRUE(conn.send_all(head(c.line, cookie)));
    std::atomic<size_t> sent{0};
    std::thread sender([&] {
      std::string chunk = "10000\r\n" + std::string(kChunk, 'x') + "\r\n";
      while (sent < c.offered && conn.send_all(chunk)) sent += kChunk;
      if (sent >= c.offered) conn.send_all("0\r\n\r\n");
    });
    EXPECT_EQ(conn.status(), c.status) << c.line;
    EXPECT_TRUE(conn.closed_by_server()) << c.line;
    sender.join();
    EXPECT_LT(sent, kBuffered) << c.line << ": the bridge read on past the cap";
  }
  EXPECT_EQ(counted_, 0);
}

TEST_F(BridgeTest, PageFilesComeFromMemoryWithThePolicy) {
  httplib::Headers session = {{"Cookie", launch()}};
  for (const char* name : {"index.html", "app.js", "app.css", "icon.png", "wordmark.png",
                           "core/bridge.js", "screens/home.js"}) {
    std::string path = std::string("/") + name;
    auto plain = client().Get(path, session);
    ASSERT_TRUE(plain) << name;
    EXPECT_EQ(plain->status, 200);
    EXPECT_EQ(plain->body, ui_file(name)) << name;
    EXPECT_FALSE(plain->has_header("Content-Encoding"));

    httplib::Headers br = session;
    br.emplace("Accept-Encoding", "gzip, deflate, br");
    auto packed = client().Get(path, br);
    ASSERT_TRUE(packed);
    EXPECT_EQ(packed->body, context_.assets.stored(path)->brotli) << "sent as stored";
    EXPECT_EQ(packed->get_header_value_count("Content-Encoding"), 1u);
    EXPECT_EQ(packed->get_header_value("Content-Encoding"), "br");
  }
  auto page = client().Get("/index.html", session);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // Every script file's source, and nothing that lets code in another way.
  std::string sources;
  for (const std::string& source : context_.assets.global_script_hashes()) sources += " " + source;
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"),
            "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'" +
                sources + "; connect-src ipc: " + bridge_.origin());
  EXPECT_EQ(page->get_header_value("Content-Security-Policy").find("unsafe"), std::string::npos);
  // Modules load only with a script type.
  EXPECT_EQ(client().Get("/core/frame.js", session)->get_header_value("Content-Type"),
            "text/javascript; charset=utf-8");

  httplib::Headers refused_br = session;
  refused_br.emplace("Accept-Encoding", "br;q=0, gzip");
  EXPECT_EQ(client().Get("/app.js", refused_br)->body, ui_file("app.js"));
  for (const char* path :
       {"/", "/index.htm", "/INDEX.HTML", "/ui/index.html", "/app.js/", "/core", "/core/",
        "/core/nothing.js", "/Core/bridge.js", "/core//bridge.js", "/core/../app.js",
        "/screens/../core/bridge.js", "/./app.js", "//app.js", "/core/bridge.js/"}) {
    auto res = client().Get(path, session);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << path;
  }
}

// Reads the page's event stream on a thread of its own and keeps every message, as a
// reconnecting browser would: with `last_seen`, it says which message it saw last.
class EventReader {
 public:
  EventReader(int port, std::string cookie, std::string channel, uint64_t last_seen = 0)
      : thread_([this, port, cookie, channel, last_seen] {
          httplib::Client c("127.0.0.1", port);
          httplib::Headers headers = {{"Cookie", cookie}};
          if (last_seen) headers.emplace("Last-Event-ID", std::to_string(last_seen));
          c.Get("/events?channel=" + channel, headers, [this](const char* data, size_t size) {
            std::lock_guard lock(mu_);
            text_.append(data, size);
            return !stop_;
          });
        }) {}
  ~EventReader() {
    stop_ = true;
    thread_.join();
  }

  // The data lines received so far.
  std::vector<json> messages() {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (size_t at = 0; (at = text_.find("data: ", at)) != std::string::npos;) {
      size_t end = text_.find("\n\n", at);
      out.push_back(json::parse(text_.substr(at + 6, end - at - 6)));
      at = end;
    }
    return out;
  }

  std::vector<json> wait_for(size_t count) {
    for (auto end = SteadyClock::now() + kPatience; SteadyClock::now() < end;) {
      if (std::vector<json> got = messages(); got.size() >= count) return got;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return messages();
  }

  // The number of the last message received; 0 before any.
  uint64_t last_seen() {
    std::lock_guard lock(mu_);
    size_t at = text_.rfind("id: ");
    return at == std::string::npos ? 0 : std::stoull(text_.substr(at + 4));
  }

 private:
  std::mutex mu_;
  std::string text_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(BridgeTest, ChannelRepliesByIdAndSlowCallsHoldNothingUp) {
  std::string cookie = launch();
  httplib::Headers session = {{"Cookie", cookie}};
  auto post = [&](const std::string& body) {
    auto res = client().Post("/call", session, body, "application/json");
    return res ? res->status : 0;
  };
  // Replies made before the stream opens wait for it.
  EXPECT_EQ(post(R"({"channel":"p1","id":1,"name":"no_such"})"), 202);
  EventReader events(port_, cookie, "p1");
  for (int id = 2; id <= 7; ++id) {
    EXPECT_EQ(post(R"({"channel":"p1","id":)" + std::to_string(id) + R"(,"name":"hold"})"), 202);
  }
  // All six wait at once, and job_status is answered meanwhile.
  ASSERT_TRUE(holding(6));
  EXPECT_EQ(post(R"({"channel":"p1","id":8,"name":"job_status","args":{}})"), 202);
  std::vector<json> first = events.wait_for(2);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], json::parse(R"({"id":1,"error":"Command no_such not found"})"));
  EXPECT_EQ(first[1]["id"], 8);
  EXPECT_EQ(first[1]["ok"]["job"]["running"], false);

  release_holds();
  std::vector<json> all = events.wait_for(8);
  ASSERT_EQ(all.size(), 8u);
  for (size_t i = 2; i < 8; ++i) EXPECT_EQ(all[i]["ok"], "held");

  for (const char* bad : {"", "[]", R"({"channel":"p1","name":"job_status"})",
                          R"({"channel":"../x","id":9,"name":"job_status"})",
                          R"({"channel":"p1","id":-1,"name":"job_status"})",
                          R"({"channel":"p1","id":9,"id":10,"name":"job_status"})"}) {
    EXPECT_EQ(post(bad), 400) << bad;
  }
}

// A stream's client can go away while a reply is on its way to it (a script that reconnects,
// a browser that reopened the stream); the reply then comes on the stream that replaces it,
// which skips what its client said it had seen.
TEST_F(BridgeTest, AReplySentToAStreamWhoseClientHadGoneComesOnTheNextStream) {
  std::string cookie = launch();
  auto post = [&](int id, const std::string& name) {
    auto res = client().Post(
        "/call", {{"Cookie", cookie}},
        json{{"channel", "r"}, {"id", id}, {"name", name}, {"args", json::object()}}.dump(),
        "application/json");
    return res ? res->status : 0;
  };
  uint64_t seen = 0;
  {
    EventReader first(port_, cookie, "r");
    ASSERT_EQ(post(1, "count"), 202);
    ASSERT_EQ(first.wait_for(1).size(), 1u);
    seen = first.last_seen();
  }
  {
    // Its stream is under way, waiting for the channel's next reply, when the client goes.
    RawConnection gone(port_);
    ASSERT_TRUE(gone.send_all(
        head("GET /events?channel=r",
             "Cookie: " + cookie + "\r\nLast-Event-ID: " + std::to_string(seen) + "\r\n")));
    ASSERT_NE(gone.answer_head().find("text/event-stream"), std::string::npos);
  }
  ASSERT_EQ(post(2, "count"), 202);
  EventReader next(port_, cookie, "r", seen);
  EXPECT_EQ(next.wait_for(1), std::vector<json>{json::parse(R"({"id":2,"ok":null})")});
  EXPECT_EQ(counted_, 2);
}

// Calls that wait their turn only a little, and answer only a tenth of a second.
class BoundedBridgeTest : public BridgeTest {
 protected:
  BoundedBridgeTest()
      : BridgeTest({}, ReplyLimits{.turn = seconds(5), .answer = milliseconds(100)}) {}
};

// A volume that hangs holds up a worker's call (its body stuck in the kernel) and the ordered
// commands queued behind one stuck on the ordered thread. Each call still gets a reply: those
// that began, that they did not finish in time; those that never got their turn, that they
// were not done, and these never run.
TEST_F(BoundedBridgeTest, CallsHeldUpByAHungVolumeGetAnErrorReplyAndTheQueuedOnesNeverRun) {
  std::string cookie = launch();
  auto post = [&](int id, const std::string& name) {
    auto res = client().Post(
        "/call", {{"Cookie", cookie}},
        json{{"channel", "h"}, {"id", id}, {"name", name}, {"args", json::object()}}.dump(),
        "application/json");
    return res ? res->status : 0;
  };
  EventReader events(port_, cookie, "h");
  ASSERT_EQ(post(1, "hold"), 202);
  ASSERT_TRUE(holding(1));
  ASSERT_EQ(post(2, "block"), 202);
  ASSERT_TRUE(holding(2));
  ASSERT_EQ(post(3, "count"), 202);
  ASSERT_EQ(post(4, "job_status"), 202);

  std::map<int, json> replies;
  for (const json& message : events.wait_for(4)) {
    EXPECT_TRUE(replies.emplace(message["id"].get<int>(), message).second) << message;
  }
  const std::map<int, json> expected = {
      {1, {{"id", 1}, {"error", Channels::kNoAnswer}}},
      {2, {{"id", 2}, {"error", Channels::kNoAnswer}}},
      {3, {{"id", 3}, {"error", Channels::kNotDone}}},
      {4, {{"id", 4}, {"error", Channels::kNotDone}}},
  };
  EXPECT_EQ(replies, expected);

  release_holds();
  // Runs on the ordered thread after the stuck call and the withdrawn ones.
  EXPECT_TRUE(dispatcher_.dispatch("count").ok);
  EXPECT_EQ(counted_, 1);
  EXPECT_EQ(events.messages().size(), 4u) << "a late reply went out";
}

}  // namespace
}  // namespace hv

namespace hv {
namespace {

// Connections that wait for their head far longer than any test runs.
class PatientBridgeTest : public BridgeTest {
 protected:
  PatientBridgeTest() : BridgeTest(ConnectionLimits{.head_timeout = seconds(600)}) {}
};

TEST_F(PatientBridgeTest, IdleAndSlowConnectionsDoNotHoldUpThePage) {
  std::string cookie = launch();
  // 300 connections without a session: two in three send nothing, the others half a head.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<RawConnection>(port_));
    if (i % 3 == 0) {
      ASSERT_TRUE(idle.back()->send_all("GET /index.html HTTP/1.1\r\nHost: "));
    }
  }
  auto status = client().Post("/invoke/job_status", {{"Cookie", cookie}}, "{}", "application/json");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(json::parse(status->body)["job"]["running"], false);
  // Answered while every one of them still waits: none had to be closed to make room.
  int open = 0;
  for (const auto& c : idle) open += c->open();
  EXPECT_EQ(open, 300);
}

// A local account made for one test, removed when it ends.
class LocalAccount {
 public:
  // The reason it cannot be made, or "".
  std::string make() {
    if (::geteuid() != 0) return "making a second local user needs root";
    auto made = platform::run_program(
        {"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name_}, false,
        0, true);
    if (!made) return "useradd is not installed";
    if (made->exit_code != 0) return "useradd failed: " + made->errors;
    made_ = true;
    const passwd* entry = ::getpwnam(name_.c_str());
    if (!entry) return "the new user " + name_ + " cannot be found";
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
    return "";
  }
  ~LocalAccount() {
    if (made_) platform::run_program({"userdel", name_});
  }

  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_ = "hvpeer" + std::to_string(::getpid());
  bool made_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// Milliseconds of the monotonic clock, read in a way a forked child of a threaded process may.
int64_t monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
}

TEST_F(PatientBridgeTest, AnotherUsersIdleConnectionsDoNotShutTheUserOut) {
  LocalAccount other;
  if (std::string why = other.make(); !why.empty()) GTEST_SKIP() << why;
  std::string cookie = launch();
  ASSERT_FALSE(cookie.empty());

  constexpr int kHeld = 600;
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The other user connects 600 times and holds on, then says how many the server closed.
    // Only async-signal-safe calls here: the test's process has threads.
    if (::setgroups(0, nullptr) != 0 || ::setgid(other.gid()) != 0 || ::setuid(other.uid()) != 0) {
      ::_exit(2);
    }
    static int held[kHeld];
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int connected = 0;
    for (int i = 0; i < kHeld; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        held[connected++] = fd;
      } else {
        ::close(fd);
      }
    }
    (void)!::write(from_child[1], &connected, sizeof(connected));
    char go;
    (void)!::read(to_child[0], &go, 1);
    int closed = 0;
    const int64_t give_up = monotonic_ms() + milliseconds(kPatience).count();
    for (int i = 0; i < connected; ++i) {
      pollfd p{held[i], POLLIN, 0};
      int left = static_cast<int>(std::max<int64_t>(give_up - monotonic_ms(), 0));
      char byte;
      if (::poll(&p, 1, left) == 1 && ::recv(held[i], &byte, 1, MSG_DONTWAIT) <= 0) ++closed;
    }
    (void)!::write(from_child[1], &closed, sizeof(closed));
    ::_exit(0);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  int connected = -1;
  ASSERT_EQ(::read(from_child[0], &connected, sizeof(connected)),
            static_cast<ssize_t>(sizeof(connected)))
      << "the other user's process did not start";
  EXPECT_EQ(connected, kHeld);

  // While the other user holds on, each of the user's calls on a new connection answers.
  int answered = 0;
  for (int i = 0; i < 25; ++i) {
    auto status =
        client().Post("/invoke/job_status", {{"Cookie", cookie}}, "{}", "application/json");
    answered += status && status->status == 200;
  }
  EXPECT_EQ(answered, 25);

  ASSERT_EQ(::write(to_child[1], "g", 1), 1);
  int closed = -1;
  ASSERT_EQ(::read(from_child[0], &closed, sizeof(closed)), static_cast<ssize_t>(sizeof(closed)));
  EXPECT_EQ(closed, connected) << "the server kept some of the other user's connections open";
  int child_status = 0;
  ::waitpid(child, &child_status, 0);
  ::close(to_child[1]);
  ::close(from_child[0]);
}

TEST_F(PatientBridgeTest, AHeadPastTheLimitIsClosedAtOnce) {
  RawConnection conn(port_);
  conn.send_all("GET /index.html HTTP/1.1\r\nX-Pad: " + std::string(GatedServer::kMaxHead, 'a'));
  EXPECT_TRUE(conn.closed_by_server());
}

// A server that holds at most 20 connections at once.
class CrowdedBridgeTest : public BridgeTest {
 protected:
  CrowdedBridgeTest()
      : BridgeTest(ConnectionLimits{.head_timeout = seconds(600), .max_connections = 20}) {}
};

TEST_F(CrowdedBridgeTest, AFloodOfIdleConnectionsHoldsNoMoreThanTheCap) {
  // Launched on a connection kept open, which the server counts all through: one closed by the
  // client would count until the server happened to notice.
  RawConnection launching(port_);
  ASSERT_TRUE(
      launching.send_all(head("GET " + bridge_.launch_address().substr(bridge_.origin().size()))));
  const std::string answer = launching.answer_head();
  const size_t set = answer.find("Set-Cookie: ");
  ASSERT_NE(set, std::string::npos) << answer;
  const size_t from = set + std::string("Set-Cookie: ").size();
  const std::string cookie = answer.substr(from, answer.find_first_of(";\r", from) - from);
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 30; ++i) idle.push_back(std::make_unique<RawConnection>(port_));
  // Every connection past the cap is closed at once, so the program keeps its open files for
  // its own work.
  for (size_t i = 19; i < idle.size(); ++i) EXPECT_TRUE(idle[i]->closed_by_server()) << i;
  for (size_t i = 0; i < 19; ++i) EXPECT_TRUE(idle[i]->open()) << i;
  idle.clear();
  // Once the server has seen them go, the page is served again.
  auto give_up = std::chrono::steady_clock::now() + kPatience;
  int answered = 0;
  while (answered == 0 && std::chrono::steady_clock::now() < give_up) {
    auto status =
        client().Post("/invoke/job_status", {{"Cookie", cookie}}, "{}", "application/json");
    if (status) answered = status->status;
  }
  EXPECT_EQ(answered, 200);
}

// Connections whose head does not come within a fifth of a second.
class HastyBridgeTest : public BridgeTest {
 protected:
  HastyBridgeTest() : BridgeTest(ConnectionLimits{.head_timeout = milliseconds(200)}) {}
};

TEST_F(HastyBridgeTest, IdleSlowAndKeptAliveConnectionsAreClosed) {
  std::string cookie = launch();
  RawConnection idle(port_);
  RawConnection slow(port_);
  RawConnection kept(port_);
  ASSERT_TRUE(kept.send_all(head("GET /icon.png", "Cookie: " + cookie + "\r\n")));
  EXPECT_EQ(kept.status(), 200);
  // A client that sends its head a byte at a time, never finishing it.
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    slow.send_all("GET /index.html HTTP/1.1\r\nX-Slow: ");
    while (!done && slow.send_all("a")) std::this_thread::sleep_for(milliseconds(20));
  });
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_TRUE(slow.closed_by_server());
  EXPECT_TRUE(kept.closed_by_server());
  done = true;
  trickle.join();
}

}  // namespace
}  // namespace hv
