#include "shell/bridge.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/commands.h"
#include "shell/test_commands.h"
#include "testing/temp_pc.h"

namespace hv {
namespace {

using nlohmann::json;

std::string ui_file(const std::string& name) {
  std::ifstream in(std::string(HV_UI_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The program's commands, the slow test command and `count`, which shows whether a request
// ran anything, behind a started bridge on Ann's PC.
class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() {
    EXPECT_TRUE(bridge_.start());
    host_ = bridge_.origin().substr(std::string("http://").size());
    port_ = std::stoi(host_.substr(host_.find(':') + 1));
  }

  CommandTable commands() {
    CommandTable table = app_commands(state_);
    add_test_commands(table);
    table.add_sync("count", [this](Args&) {
      ++counted_;
      return Reply::null();
    });
    return table;
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_decompress(false);
    return c;
  }

  // Trades the launch code for the session cookie's "name=value".
  std::string launch() {
    std::string address = bridge_.launch_address();
    auto res = client().Get(address.substr(bridge_.origin().size()));
    EXPECT_TRUE(res);
    if (!res) return "";
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), "/index.html");
    std::string set_cookie = res->get_header_value("Set-Cookie");
    EXPECT_NE(set_cookie.find("; HttpOnly"), std::string::npos);
    EXPECT_NE(set_cookie.find("; SameSite=Strict"), std::string::npos);
    return set_cookie.substr(0, set_cookie.find(';'));
  }

  testing::TempPc pc_;
  AppState state_ = new_app_state();
  std::atomic<int> counted_{0};
  AppContext context_ = build_app_context(built_page());
  Dispatcher dispatcher_{commands()};
  Bridge bridge_{context_, dispatcher_};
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
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(counted_, 0);

  // The session itself, with or without its own Origin, gets through.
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

TEST_F(BridgeTest, LargeBodyIsRefusedAndRunsNothing) {
  httplib::Headers session = {{"Cookie", launch()}};
  std::string big = "{\"pad\":\"" + std::string(Bridge::kMaxBody, 'x') + "\"}";
  for (const char* path : {"/invoke/count", "/call"}) {
    auto res = client().Post(path, session, big, "application/json");
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 413) << path;
  }
  EXPECT_EQ(counted_, 0);
}

TEST_F(BridgeTest, PageFilesComeFromMemoryWithThePolicy) {
  httplib::Headers session = {{"Cookie", launch()}};
  std::string hash = context_.assets.global_script_hashes().at(0);
  for (const char* name : {"index.html", "app.js", "app.css", "icon.png", "wordmark.png"}) {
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
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"),
            "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self' " +
                hash + "; connect-src ipc: " + bridge_.origin());

  httplib::Headers refused_br = session;
  refused_br.emplace("Accept-Encoding", "br;q=0, gzip");
  EXPECT_EQ(client().Get("/app.js", refused_br)->body, ui_file("app.js"));
  for (const char* path : {"/", "/index.htm", "/INDEX.HTML", "/ui/index.html", "/app.js/"}) {
    auto res = client().Get(path, session);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << path;
  }
}

// Reads the page's event stream on a thread of its own and keeps every message.
class EventReader {
 public:
  EventReader(int port, std::string cookie, std::string channel)
      : thread_([this, port, cookie, channel] {
          httplib::Client c("127.0.0.1", port);
          c.Get("/events?channel=" + channel, {{"Cookie", cookie}},
                [this](const char* data, size_t size) {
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
    for (int i = 0; i < 500; ++i) {
      if (std::vector<json> got = messages(); got.size() >= count) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return messages();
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
    EXPECT_EQ(post(R"({"channel":"p1","id":)" + std::to_string(id) +
                   R"(,"name":"test_wait","args":{"ms":600}})"),
              202);
  }
  EXPECT_EQ(post(R"({"channel":"p1","id":8,"name":"job_status","args":{}})"), 202);

  std::vector<json> first = events.wait_for(2);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], json::parse(R"({"id":1,"error":"Command no_such not found"})"));
  EXPECT_EQ(first[1]["id"], 8);
  EXPECT_EQ(first[1]["ok"]["job"]["running"], false);

  std::vector<json> all = events.wait_for(8);
  ASSERT_EQ(all.size(), 8u);
  for (size_t i = 2; i < 8; ++i) EXPECT_EQ(all[i]["ok"], 600);

  for (const char* bad : {"", "[]", R"({"channel":"p1","name":"job_status"})",
                          R"({"channel":"../x","id":9,"name":"job_status"})",
                          R"({"channel":"p1","id":-1,"name":"job_status"})",
                          R"({"channel":"p1","id":9,"id":10,"name":"job_status"})"}) {
    EXPECT_EQ(post(bad), 400) << bad;
  }
}

}  // namespace
}  // namespace hv
