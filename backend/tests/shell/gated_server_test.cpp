#include "shell/gated_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "util/log.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using Answer = platform::PeerOwner::Answer;
using std::chrono::seconds;

constexpr int kPatienceMs = 60'000;

// A client's end of one connection.
class Client {
 public:
  Client() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Binds to a port of its own first, so the server's lookup can be told about it beforehand.
  int bind_port() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }

  bool connect_to(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }

  // Sends a whole request. With `then_hang_up` the client then says it will send no more.
  bool ask(bool then_hang_up = false) {
    std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      return false;
    }
    if (then_hang_up) ::shutdown(fd_, SHUT_WR);
    return true;
  }

  // Whether a request on this connection is answered 200.
  bool served() { return ask() && answered(); }

  // Whether the request sent is answered 200.
  bool answered() {
    std::string answer;
    char buf[512];
    while (answer.find("\r\n") == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, kPatienceMs) <= 0) return false;
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) return false;
      answer.append(buf, static_cast<size_t>(n));
    }
    return answer.starts_with("HTTP/1.1 200");
  }

  // Whether the server closes the connection, waiting for that up to the patience.
  bool closed_by_server() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kPatienceMs) <= 0) return false;
    char byte;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0;
  }

  // Still open: the server has neither sent anything nor closed it.
  bool open() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

 private:
  int fd_;
};

// What the lookup of a connection's owner waits for before it answers.
enum class Wait { kNothing, kRequest, kHangUp };

// A gate answering GET / for at most three of the user's connections at once, whose lookup of a
// connection's owner gives what the test set for the client's port (this user by default).
class GatedServerTest : public ::testing::Test {
 protected:
  explicit GatedServerTest(ConnectionLimits limits = {.head_timeout = seconds(600),
                                                      .max_connections = 3})
      : server_(limits, [this](int fd) { return owner_of(fd); }) {
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    server_.widen_backlog();
    listener_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~GatedServerTest() override {
    server_.stop();
    listener_.join();
  }

  // A connection whose other end the server's lookup finds to be `owner`'s, once what `wait`
  // names has come from the client.
  std::unique_ptr<Client> connect_as(platform::PeerOwner owner, Wait wait = Wait::kNothing) {
    auto client = std::make_unique<Client>();
    {
      std::lock_guard lock(mu_);
      owners_[client->bind_port()] = {owner, wait};
    }
    EXPECT_TRUE(client->connect_to(port_));
    return client;
  }

  platform::PeerOwner owner_of(int fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    Said said{user(), Wait::kNothing};
    {
      std::lock_guard lock(mu_);
      auto it = owners_.find(ntohs(peer.sin_port));
      if (it != owners_.end()) said = it->second;
    }
    if (said.wait != Wait::kNothing) {
      pollfd p{fd, static_cast<short>(said.wait == Wait::kRequest ? POLLIN : POLLRDHUP), 0};
      ::poll(&p, 1, kPatienceMs);
    }
    return said.owner;
  }

  static platform::PeerOwner user() { return {Answer::kFound, ::geteuid()}; }
  static platform::PeerOwner stranger() { return {Answer::kFound, ::geteuid() + 1}; }

  struct Said {
    platform::PeerOwner owner;
    Wait wait;
  };
  std::mutex mu_;
  std::map<int, Said> owners_;
  GatedServer server_;
  int port_ = 0;
  std::thread listener_;
};

TEST_F(GatedServerTest, AConnectionIsServedOnlyWhenItsOtherEndIsTheUsers) {
  struct Case {
    const char* what;
    platform::PeerOwner owner;
    bool gone;  // the client sends its request and hangs up, before the lookup
    bool served;
  };
  const Case cases[] = {
      {"this user", user(), false, true},
      {"this user, hung up after the request", user(), true, true},
      {"another user", stranger(), false, false},
      // A connection whose other end the table does not show may be anyone's: one reset right
      // after its request shows so to every lookup.
      {"an open connection with no end found", {Answer::kNotKnown}, false, false},
      {"a request whose end has gone", {Answer::kNotKnown}, true, false},
      // Closing what cannot be told apart would shut the user out too.
      {"no socket table", {Answer::kNoTable}, false, true},
  };
  for (const Case& c : cases) {
    auto client = connect_as(c.owner, c.gone ? Wait::kHangUp : Wait::kNothing);
    ASSERT_TRUE(!c.gone || client->ask(true)) << c.what;
    if (c.served) {
      EXPECT_TRUE(c.gone ? client->answered() : client->served()) << c.what;
    } else {
      EXPECT_TRUE(client->closed_by_server()) << c.what;
    }
  }
}

// A gate whose limit for a head has passed by the time it first looks at a connection, as when
// a busy machine runs it late.
class LateGateTest : public GatedServerTest {
 protected:
  LateGateTest() : GatedServerTest({.head_timeout = std::chrono::milliseconds(0)}) {}
};

TEST_F(LateGateTest, AHeadThatHasComeIsServedThoughTheLimitHasPassed) {
  EXPECT_TRUE(connect_as(user(), Wait::kRequest)->served());
  // One whose head has not come is closed.
  EXPECT_TRUE(connect_as(user())->closed_by_server());
}

TEST_F(GatedServerTest, TheCapCountsOnlyTheUsersOwnConnections) {
  std::vector<std::unique_ptr<Client>> strangers;
  for (int i = 0; i < 10; ++i) strangers.push_back(connect_as(stranger()));
  for (size_t i = 0; i < strangers.size(); ++i) EXPECT_TRUE(strangers[i]->closed_by_server()) << i;
  // Three idle connections of the user's fill the cap; a fourth is closed.
  std::vector<std::unique_ptr<Client>> own;
  for (int i = 0; i < 4; ++i) own.push_back(connect_as(user()));
  EXPECT_TRUE(own[3]->closed_by_server());
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(own[i]->open()) << i;
    EXPECT_TRUE(own[i]->served()) << i;
  }
}

TEST_F(GatedServerTest, ABurstOfOtherUsersConnectionsIsLoggedOnce) {
  platform::ManualClock clock;
  platform::ScopedClock scoped(clock);
  char folder_template[] = "/tmp/hv-gate-log-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_template), nullptr);
  const fs::path folder = folder_template;
  ASSERT_TRUE(open_log_file(folder.string()));
  auto lines_with = [&](const std::string& text) {
    std::ifstream in(folder / kLogFileName);
    int count = 0;
    for (std::string line; std::getline(in, line);) count += line.find(text) != std::string::npos;
    return count;
  };
  auto strangers_closed = [&](int count) {
    for (int i = 0; i < count; ++i) {
      if (!connect_as(stranger())->closed_by_server()) return false;
    }
    return true;
  };
  const std::string closing = "closing connections from another user";

  ASSERT_TRUE(strangers_closed(50));
  EXPECT_EQ(lines_with(closing), 1);
  // Still the same burst: less than a quiet minute since the last.
  clock.advance_ms(GatedServer::kStrangerQuietMs - 1000);
  ASSERT_TRUE(strangers_closed(1));
  EXPECT_EQ(lines_with(closing), 1);
  clock.advance_ms(GatedServer::kStrangerQuietMs);
  ASSERT_TRUE(strangers_closed(5));
  EXPECT_EQ(lines_with(closing), 2);

  // That other users cannot be told apart is said once for good.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(connect_as({Answer::kNoTable})->served());
  EXPECT_EQ(lines_with("cannot tell other users of this PC from its own"), 1);

  close_log_file();
  fs::remove_all(folder);
}

}  // namespace
}  // namespace hv
