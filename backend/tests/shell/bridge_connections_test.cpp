#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/commands.h"
#include "platform/spawn.h"
#include "shell/bridge.h"
#include "shell/bridge_fixture.h"
#include "shell/gated_server.h"
#include "testing/temp_pc.h"

namespace hv {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::BridgeTest;
using testing::kPatience;
using testing::RawConnection;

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

// The ways another user's process may connect to the page's server on 127.0.0.1.
enum class Way { kIpv4, kIpv6OnIpv4, kBoundToLo };

// A new socket connected the `way` to `port`, or -1. Only async-signal-safe calls: it runs in a
// forked child of the test's threaded process.
int connect_the_way(Way way, int port) {
  if (way == Way::kIpv6OnIpv4) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    addr.sin6_addr.s6_addr[10] = 0xff;  // ::ffff:127.0.0.1
    addr.sin6_addr.s6_addr[11] = 0xff;
    addr.sin6_addr.s6_addr[12] = 127;
    addr.sin6_addr.s6_addr[15] = 1;
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Binding a socket to a device needs no privilege while it is bound to none.
  if (fd >= 0 && way == Way::kBoundToLo &&
      ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3) != 0) {
    ::close(fd);
    return -1;
  }
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

TEST_F(PatientBridgeTest, AnotherUsersIdleConnectionsDoNotShutTheUserOut) {
  LocalAccount other;
  if (std::string why = other.make(); !why.empty()) GTEST_SKIP() << why;
  std::string cookie = launch();
  ASSERT_FALSE(cookie.empty());

  // More than the server's cap of the user's own connections, each way.
  constexpr int kHeld = 600;
  const struct {
    const char* name;
    Way way;
  } ways[] = {
      {"IPv4", Way::kIpv4},
      {"an IPv6 socket on the IPv4 address", Way::kIpv6OnIpv4},
      {"IPv4 bound to the loopback device", Way::kBoundToLo},
  };
  for (const auto& [name, way] : ways) {
    SCOPED_TRACE(name);
    int to_child[2], from_child[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(from_child), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The other user connects 600 times and holds on, then says how many the server closed.
      if (::setgroups(0, nullptr) != 0 || ::setgid(other.gid()) != 0 ||
          ::setuid(other.uid()) != 0) {
        ::_exit(2);
      }
      static int held[kHeld];
      int connected = 0;
      for (int i = 0; i < kHeld; ++i) {
        int fd = connect_the_way(way, port_);
        if (fd >= 0) held[connected++] = fd;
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
}

TEST_F(BridgeTest, AnotherUsersRequestsThatResetAtOnceDoNotShutTheUserOut) {
  LocalAccount other;
  if (std::string why = other.make(); !why.empty()) GTEST_SKIP() << why;
  std::string cookie = launch();
  ASSERT_FALSE(cookie.empty());

  // Each of the other user's connections sends a whole request and resets at once, so that no
  // socket of it is left by the time the server accepts it. Several processes keep it up, each
  // way in turn, until the user's calls are done.
  const std::string request =
      head("POST /invoke/job_status", "Content-Type: application/json\r\nContent-Length: 2\r\n") +
      "{}";
  constexpr int kFlooders = 4;
  constexpr int kStarted = 20;  // connections each makes before the user's calls begin
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  struct Flooder {
    pid_t pid;
    int from;
  };
  std::vector<Flooder> flooders;
  for (int f = 0; f < kFlooders; ++f) {
    int from_child[2];
    ASSERT_EQ(::pipe(from_child), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(stop[1]);  // so that the parent's closing it reads as the end here
      if (::setgroups(0, nullptr) != 0 || ::setgid(other.gid()) != 0 ||
          ::setuid(other.uid()) != 0) {
        ::_exit(2);
      }
      constexpr Way kWays[] = {Way::kIpv4, Way::kIpv6OnIpv4, Way::kBoundToLo};
      int made = 0;
      for (int i = 0;; ++i) {
        pollfd p{stop[0], POLLIN, 0};
        if (::poll(&p, 1, 0) != 0) break;
        int fd = connect_the_way(kWays[i % 3], port_);
        if (fd < 0) continue;
        (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        linger now{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
        ::close(fd);
        if (++made == kStarted) (void)!::write(from_child[1], &made, sizeof(made));
      }
      (void)!::write(from_child[1], &made, sizeof(made));
      ::_exit(0);
    }
    ::close(from_child[1]);
    flooders.push_back({child, from_child[0]});
  }
  ::close(stop[0]);
  for (const Flooder& f : flooders) {
    int made = 0;
    ASSERT_EQ(::read(f.from, &made, sizeof(made)), static_cast<ssize_t>(sizeof(made)))
        << "the other user's process did not start";
  }

  // While the flood goes on, each of the user's calls on a new connection answers. The kernel
  // itself now and then refuses a new connection on the loopback device while a flooder's socket
  // bound to it goes and comes on the same ports: that refusal never reaches the server, so the
  // call is made again on a new connection. A server that shuts the user out accepts and closes.
  int answered = 0;
  for (int i = 0; i < 25 && answered == i; ++i) {
    auto call = [&] {
      httplib::Client user = client();
      user.set_connection_timeout(kPatience);
      return user.Post("/invoke/job_status", {{"Cookie", cookie}}, "{}", "application/json");
    };
    httplib::Result status = call();
    for (int again = 0; again < 2 && !status && status.error() == httplib::Error::Connection;
         ++again) {
      status = call();
    }
    answered += status && status->status == 200;
    if (!status) ADD_FAILURE() << "call " << i << ": " << httplib::to_string(status.error());
  }
  EXPECT_EQ(answered, 25);

  ::close(stop[1]);
  int flood = 0;
  for (const Flooder& f : flooders) {
    int made = 0;
    EXPECT_EQ(::read(f.from, &made, sizeof(made)), static_cast<ssize_t>(sizeof(made)));
    flood += made;
    ::waitpid(f.pid, nullptr, 0);
    ::close(f.from);
  }
  RecordProperty("other_users_connections", flood);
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
