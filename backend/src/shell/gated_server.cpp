#include "shell/gated_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "platform/clock.h"
#include "util/exception_text.h"
#include "util/log.h"

namespace hv {

using SteadyClock = std::chrono::steady_clock;

struct GatedServer::Connection {
  Connection(int socket, std::atomic<size_t>& open) : fd(socket), open(open) { ++open; }
  ~Connection() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    --open;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool has_head() const {
    return std::string_view(buffer).substr(taken).find("\r\n\r\n") != std::string_view::npos;
  }

  int fd;
  std::atomic<size_t>& open;
  std::string buffer;  // bytes read from the socket and not yet handed to the parser
  size_t taken = 0;    // how many of them the parser has had
  SteadyClock::time_point deadline;
  bool refused = false;  // answered, to be closed once the client stops sending
  size_t dropped = 0;
};

namespace {

thread_local bool t_close_after = false;

// Waits up to `timeout` for `events` (or an error or hang-up) on `fd`.
bool wait_for(int fd, short events, std::chrono::milliseconds timeout) {
  auto end = SteadyClock::now() + timeout;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - SteadyClock::now());
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0 || addr.ss_family != AF_INET) return;
  const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof(text));
  ip = text;
  port = ntohs(in.sin_port);
}

// One connection as cpp-httplib's parser reads and writes it: first the bytes the gate already
// read, then the socket, each step waiting at most the time-out.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(GatedServer::Connection& c, std::chrono::milliseconds timeout)
      : c_(c), timeout_(timeout) {}

  bool is_readable() const override {
    return c_.taken < c_.buffer.size() || wait_for(c_.fd, POLLIN, timeout_);
  }

  // Writable, and the peer has not gone away (an event stream notices a closed page by this).
  bool is_writable() const override {
    if (!wait_for(c_.fd, POLLOUT, timeout_)) return false;
    pollfd p{c_.fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    char byte;
    ssize_t n = ::recv(c_.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }

  ssize_t read(char* ptr, size_t size) override {
    if (c_.taken < c_.buffer.size()) {
      size_t n = std::min(size, c_.buffer.size() - c_.taken);
      std::memcpy(ptr, c_.buffer.data() + c_.taken, n);
      c_.taken += n;
      return static_cast<ssize_t>(n);
    }
    if (!wait_for(c_.fd, POLLIN, timeout_)) return -1;
    for (;;) {
      ssize_t n = ::recv(c_.fd, ptr, size, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      return -1;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!wait_for(c_.fd, POLLOUT, timeout_)) return -1;
    for (;;) {
      ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(c_.fd, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(c_.fd, false, ip, port);
  }
  socket_t socket() const override { return c_.fd; }

 private:
  GatedServer::Connection& c_;
  std::chrono::milliseconds timeout_;
};

enum class HeadState { kWaiting, kComplete, kClose };

}  // namespace

// The listener's task queue: each accepted socket goes straight to the gate, on the listener's
// own thread; the queue's end stops the gate and the workers.
class GatedServer::Queue final : public httplib::TaskQueue {
 public:
  explicit Queue(GatedServer& server) : server_(server) {}
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { server_.stop_threads(); }

 private:
  GatedServer& server_;
};

GatedServer::GatedServer(ConnectionLimits limits, OwnerLookup owner_of)
    : limits_(limits),
      owner_of_(std::move(owner_of)),
      user_(::geteuid()),
      wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  // What the Keep-Alive header of each answer tells the client.
  set_keep_alive_timeout(std::chrono::ceil<std::chrono::seconds>(limits.head_timeout).count());
  set_keep_alive_max_count(1000);
  new_task_queue = [this] {
    start_threads();
    return new Queue(*this);
  };
}

GatedServer::~GatedServer() {
  stop_threads();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void GatedServer::widen_backlog() { ::listen(svr_sock_, SOMAXCONN); }

void GatedServer::close_after(httplib::Response& res) {
  res.set_header("Connection", "close");
  t_close_after = true;
}

bool GatedServer::from_user(int sock) {
  using Answer = platform::PeerOwner::Answer;
  platform::PeerOwner owner = owner_of_(sock);
  if (owner.answer == Answer::kNoTable) {
    // Closing what cannot be told apart would shut the user out along with everyone else.
    if (!blind_logged_) {
      blind_logged_ = true;
      log_warning(
          "the page's server cannot tell other users of this PC from its own: no socket table "
          "can be read, so every connection counts as the user's");
    }
    return true;
  }
  if (owner.answer == Answer::kFound && owner.uid == user_) return true;
  // Not known: the table was read and shows no socket at the other end. Anyone can make that
  // happen by resetting a connection right after sending a request, so such a connection is
  // nobody's the server answers or counts, whether or not it has ended yet.
  // One line for a burst: a flood writes no more than a single connection does.
  const int64_t now = platform::clock().monotonic_ms();
  if (!stranger_seen_ || now - last_stranger_ms_ >= kStrangerQuietMs) {
    log_warning(owner.answer == Answer::kFound
                    ? "the page's server is closing connections from another user of this PC "
                      "(uid " +
                          std::to_string(owner.uid) + ")"
                    : "the page's server is closing connections whose other end it cannot find "
                      "in the socket table");
  }
  stranger_seen_ = true;
  last_stranger_ms_ = now;
  return false;
}

bool GatedServer::process_and_close_socket(socket_t sock) {
  if (!from_user(sock)) {
    ::close(sock);
    return true;
  }
  // An answer's head and body go out in separate writes; without this the body would wait for
  // the client's delayed acknowledgement of the head on every kept-alive request after the first.
  int on = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  if (open_.load() >= limits_.max_connections) {
    if (!refusal_logged_.exchange(true)) {
      log_warning("the page's server refused connections: " +
                  std::to_string(limits_.max_connections) + " were open at once");
    }
    ::close(sock);
    return true;
  }
  auto c = std::make_unique<Connection>(sock, open_);
  c->deadline = SteadyClock::now() + limits_.head_timeout;
  next_request(std::move(c));
  return true;
}

void GatedServer::start_threads() {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  gate_ = std::thread([this] { gate_loop(); });
  for (size_t i = 0; i < limits_.workers; ++i) workers_.emplace_back([this] { worker_loop(); });
}

void GatedServer::stop_threads() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_changed_.notify_all();
  wake_gate();
  if (gate_.joinable()) gate_.join();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  std::lock_guard lock(mu_);
  arriving_.clear();
  ready_.clear();
}

void GatedServer::wake_gate() {
  if (wake_fd_ < 0) return;
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof(one));
}

void GatedServer::next_request(std::unique_ptr<Connection> c) {
  c->buffer.erase(0, c->taken);
  c->taken = 0;
  bool complete = !c->refused && c->has_head();
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    if (complete) {
      ready_.push_back(std::move(c));
    } else {
      arriving_.push_back(std::move(c));
    }
  }
  if (complete) {
    ready_changed_.notify_one();
  } else {
    wake_gate();
  }
}

bool GatedServer::read_waiting(Connection& c) {
  char chunk[4096];
  while (c.refused) {
    ssize_t n = ::recv(c.fd, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (n > 0) {
      c.dropped += static_cast<size_t>(n);
      if (c.dropped > kMaxDrain) return false;
    } else if (n == 0) {
      return false;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
  while (!c.has_head()) {
    size_t room = kMaxHead + 1 - c.buffer.size();
    if (room == 0) return false;  // a head this long is no request of the page's
    ssize_t n = ::recv(c.fd, chunk, std::min(sizeof(chunk), room), MSG_DONTWAIT);
    if (n > 0) {
      c.buffer.append(chunk, static_cast<size_t>(n));
    } else if (n == 0) {
      return false;  // closed before the head was complete
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

void GatedServer::gate_loop() {
  std::vector<std::unique_ptr<Connection>> waiting;
  std::vector<pollfd> polled;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      for (auto& c : arriving_) waiting.push_back(std::move(c));
      arriving_.clear();
    }
    auto now = SteadyClock::now();
    for (auto& c : waiting) {
      if (c->deadline > now) continue;
      // A gate that looks late (a busy machine) still serves a head that has come: a client
      // that sent its request just before the limit gets its answer, not a reset.
      if (!c->refused && read_waiting(*c) && c->has_head()) {
        {
          std::lock_guard lock(mu_);
          ready_.push_back(std::move(c));
        }
        ready_changed_.notify_one();
      }
      c.reset();
    }
    std::erase(waiting, nullptr);

    polled.clear();
    polled.push_back({wake_fd_, POLLIN, 0});
    int timeout = wake_fd_ < 0 ? 10 : -1;
    for (const auto& c : waiting) {
      polled.push_back({c->fd, POLLIN, 0});
      auto left = std::chrono::ceil<std::chrono::milliseconds>(c->deadline - now).count();
      if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
    }
    if (::poll(polled.data(), polled.size(), timeout) <= 0) continue;
    if (polled[0].revents) {
      uint64_t count;
      (void)!::read(wake_fd_, &count, sizeof(count));
    }
    for (size_t i = 0; i < waiting.size(); ++i) {
      if (!polled[i + 1].revents) continue;
      if (!read_waiting(*waiting[i])) {
        waiting[i].reset();
      } else if (!waiting[i]->refused && waiting[i]->has_head()) {
        {
          std::lock_guard lock(mu_);
          ready_.push_back(std::move(waiting[i]));
        }
        ready_changed_.notify_one();
      }
    }
    std::erase(waiting, nullptr);
  }
}

void GatedServer::worker_loop() {
  for (;;) {
    std::unique_ptr<Connection> c;
    {
      std::unique_lock lock(mu_);
      ready_changed_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
      if (stopping_) return;
      c = std::move(ready_.front());
      ready_.pop_front();
    }
    try {
      serve(std::move(c));
    } catch (...) {
      // The connection is closed; the server goes on.
      log_warning("a connection to the page failed: " + exception_text(std::current_exception()));
    }
  }
}

void GatedServer::serve(std::unique_ptr<Connection> c) {
  bool stopping;
  {
    std::lock_guard lock(mu_);
    stopping = stopping_;
  }
  ConnectionStream stream(*c, limits_.io_timeout);
  t_close_after = false;
  bool closed = false;
  bool answered = process_request(stream, stopping, closed, nullptr);
  if (!answered || stopping) return;
  if (t_close_after) {
    ::shutdown(c->fd, SHUT_WR);
    c->refused = true;
  } else if (closed) {
    return;
  }
  c->deadline = SteadyClock::now() + limits_.head_timeout;
  next_request(std::move(c));
}

}  // namespace hv
