/*
 * Tests of the bridge over real loopback HTTP, on the started bridge of BridgeTest. A test first
 * calls launch() to trade the launch code for a session cookie, then sends requests with httplib's
 * client, or through RawConnection where the exact bytes, the timing or the closing of the
 * connection matter. The commands go through the fixture's dispatcher, and counted_, raised by
 * `count`, shows whether a refused request ran anything all the same. The tests cover who is let
 * in, how replies and errors are written, the cap on bodies, and the page's files.
 */
#include "shell/bridge.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/commands.h"
#include "shell/bridge_fixture.h"
#include "testing/temp_pc.h"

namespace hv {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using testing::BridgeTest;
using testing::kPatience;
using testing::RawConnection;

// Reads a page file byte for byte, in binary, to compare with what the bridge sends. A file that
// can't be opened gives an empty string, so the comparison fails rather than the read.
std::string ui_file(const std::string& name) {
  std::ifstream in(std::string(HV_UI_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(BridgeTest, EveryRequestOutsideThePagesSessionIsRefusedAndRunsNothing) {
  std::string cookie = launch();
  ASSERT_FALSE(cookie.empty());
  struct Case {
    std::string what;
    httplib::Headers headers;
    std::string path = "/invoke/count";
  };
  // Apart from the two cookie cases and the last, each case carries the valid cookie, so the one
  // bad header is what gets it refused.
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
    // One body serves both paths: it is shaped for /call, and `count` ignores its arguments when
    // reached through /invoke.
    auto res =
        client().Post(c.path, c.headers, R"({"channel":"k","id":1,"name":"count","args":{}})",
                      "application/json");
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, 403) << c.what;
  }
  // Sent without a cookie: the page, its script and the event stream are closed to strangers just
  // as the commands are.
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
  // Taken before launch() spends the code, so that the request below replays it. Cutting off the
  // origin leaves the path and query, which is what the client's Get takes.
  std::string address = bridge_.launch_address().substr(bridge_.origin().size());
  ASSERT_FALSE(launch().empty());
  auto again = client().Get(address);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 403);
  // A refusal that still set the cookie would hand out a session despite its 403.
  EXPECT_FALSE(again->has_header("Set-Cookie"));
}

TEST_F(BridgeTest, InvokeAnswersWithTheReplyOrItsErrorText) {
  // The code is spent by the first launch(), so a test calls it once and keeps the cookie for all
  // its requests.
  httplib::Headers session = {{"Cookie", launch()}};
  auto status = client().Post("/invoke/job_status", session, "{}", "application/json");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  // A good reply goes out exactly as the dispatcher wrote it, with nothing wrapped around it.
  EXPECT_EQ(status->body, dispatcher_.dispatch("job_status").text);
  EXPECT_EQ(json::parse(status->body)["job"]["running"], false);

  // An empty body counts as no arguments, not as broken JSON.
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
    // Only the start is compared, because the case with `on` given twice lists just the fixed part
    // of its message.
    EXPECT_TRUE(error.starts_with(c.error)) << error;
  }
}

// The server's end of a loopback connection in this process: the socket on `server_port` whose
// peer is `client_port`; -1 when there is none.
int server_end(int server_port, int client_port) {
  // Client and server share this process, so both ends of the connection are among its own
  // descriptors. The one returned still belongs to the server: the caller may look at it but must
  // not close it.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in mine{}, peer{};
    socklen_t mine_len = sizeof(mine), peer_len = sizeof(peer);
    // Skips whatever is not a connected IPv4 socket: getsockname fails on plain files, and
    // getpeername fails on a listening socket, which has no peer.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
        mine.sin_family != AF_INET) {
      continue;
    }
    // The order of the ports tells the ends apart. With the server on 8000 and the client on
    // 50000, the server's end has 8000 as its own port and 50000 as its peer's; the client's end
    // has them the other way round.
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
  // Once the answer has arrived, the server must have accepted the connection, so its end can be
  // found. The request doesn't ask for a close, which keeps that end open for the look at its
  // options.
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
  // Needs ordered_json, which keeps keys as they arrived; plain json sorts them by name and would
  // hide a wrong order.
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
  // With no lines the loop below would check nothing and pass.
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
  // Asking for the close lets read_to_end() finish with the answer; on a kept-alive connection it
  // would go on waiting for more.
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
    // The reply must follow the blank line directly and end the answer, so nothing may come before
    // or after it in the body.
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.reply)) << answer;
  }
  EXPECT_EQ(counted_, 1);
}

TEST_F(BridgeTest, LargeBodyIsRefusedAndRunsNothing) {
  std::string cookie = launch();
  httplib::Headers session = {{"Cookie", cookie}};
  // The text around the padding adds ten bytes, so this valid JSON is kMaxBody + 10 bytes long and
  // only its size can get it refused.
  std::string big = "{\"pad\":\"" + std::string(Bridge::kMaxBody, 'x') + "\"}";
  for (const char* path : {"/invoke/count", "/call"}) {
    auto res = client().Post(path, session, big, "application/json");
    ASSERT_TRUE(res) << path << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 413) << path;
  }
  // A length past the cap is refused before a byte of the body is read.
  RawConnection announced(port_);
  // Only the head is sent. A bridge that waited for the body would give no answer, and status()
  // would return 0 after kPatience.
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
  // 64 << 10 is 65536, or 10000 in hexadecimal, the size written at the head of each chunk below;
  // the two must change together.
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
    // Sends on its own thread because the body can fill the socket buffers and block, while this
    // thread has to read the answer that comes meanwhile.
    std::thread sender([&] {
      std::string chunk = "10000\r\n" + std::string(kChunk, 'x') + "\r\n";
      while (sent < c.offered && conn.send_all(chunk)) sent += kChunk;
      // The closing chunk goes out only when the whole body did; a sender that was cut off leaves
      // its body unfinished.
      if (sent >= c.offered) conn.send_all("0\r\n\r\n");
    });
    // These checks are EXPECT, not ASSERT: returning before the join would destroy a running
    // thread and end the whole test program.
    EXPECT_EQ(conn.status(), c.status) << c.line;
    EXPECT_TRUE(conn.closed_by_server()) << c.line;
    sender.join();
    // Read after the join, so the count is final. For the kEndless cases it means that less than
    // 64 MiB of the 1 GiB on offer was taken.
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
    // The fixture's client has decompression switched off, so the body is what came over the wire
    // and can be compared with the stored brotli bytes.
    EXPECT_EQ(packed->body, context_.assets.stored(path)->brotli) << "sent as stored";
    // get_header_value gives one value only, so a header sent twice would go unnoticed without
    // this count.
    EXPECT_EQ(packed->get_header_value_count("Content-Encoding"), 1u);
    EXPECT_EQ(packed->get_header_value("Content-Encoding"), "br");
  }
  auto page = client().Get("/index.html", session);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // Every script file's source, and nothing that lets code in another way.
  std::string sources;
  // Each hash gets a space before it, so the joined text fits straight after 'self' in the policy,
  // and the order must be the one the assets list them in.
  for (const std::string& source : context_.assets.global_script_hashes()) sources += " " + source;
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"),
            "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'" +
                sources + "; connect-src ipc: " + bridge_.origin());
  EXPECT_EQ(page->get_header_value("Content-Security-Policy").find("unsafe"), std::string::npos);
  // Modules load only with a script type.
  EXPECT_EQ(client().Get("/core/frame.js", session)->get_header_value("Content-Type"),
            "text/javascript; charset=utf-8");

  httplib::Headers refused_br = session;
  // This header names br only to refuse it, so looking for "br" in the text is not enough. The
  // file must then come unpacked, even though gzip would be accepted.
  refused_br.emplace("Accept-Encoding", "br;q=0, gzip");
  EXPECT_EQ(client().Get("/app.js", refused_br)->body, ui_file("app.js"));
  // Paths must match a file's name exactly. Several of these would reach a real file if the bridge
  // tidied them first, as /core/../app.js would become /app.js.
  for (const char* path :
       {"/", "/index.htm", "/INDEX.HTML", "/ui/index.html", "/app.js/", "/core", "/core/",
        "/core/nothing.js", "/Core/bridge.js", "/core//bridge.js", "/core/../app.js",
        "/screens/../core/bridge.js", "/./app.js", "//app.js", "/core/bridge.js/"}) {
    // Sent with the session's cookie, so the answer is about the path: a 404, not the 403 a
    // stranger gets.
    auto res = client().Get(path, session);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << path;
  }
}

}  // namespace
}  // namespace hv
