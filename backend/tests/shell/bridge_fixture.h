// A started bridge on Ann's PC with commands that count and hold, and raw connections to it,
// for the bridge's tests.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/commands.h"
#include "shell/app_context.h"
#include "shell/bridge.h"
#include "shell/channels.h"
#include "shell/embedded_assets.h"
#include "shell/gated_server.h"
#include "testing/temp_pc.h"

namespace hv::testing {

// How long a test waits for something that should happen at once, so that a busy machine
// never fails it; a working bridge answers in far less.
inline constexpr std::chrono::seconds kPatience{60};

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
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0) {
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

}  // namespace hv::testing
