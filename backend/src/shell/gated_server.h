// The bridge's HTTP server: cpp-httplib's parsing and routing behind a connection gate of our
// own, so that idle and slow connections cannot hold the threads the page's requests need.
//
// A connection takes a worker only once the whole head of its next request has arrived. Until
// then it waits in one poll loop, with every other such connection, and is closed when the head
// is not complete within `head_timeout` of the connection's arrival or of its last answer (an
// idle connection and one that trickles its head alike), or when the head outgrows kMaxHead. A
// head that has come by the time the loop looks at an expired connection is served all the same.
// After each answer a connection goes back to that loop, so a kept-alive connection holds no
// worker while it waits. A request's body and the answer are read and written with
// `io_timeout` for each step. A connection closed after a refusal first has its sending side
// shut and what the client still sends (up to kMaxDrain) read and dropped in the loop, so the
// client can read the answer instead of meeting a reset.
//
// Only the user who runs the program has any business with the page: a connection whose other
// end another user of this PC holds, or whose other end the socket table does not show (gone
// already, or not on this PC), is closed unanswered as it is accepted, before it counts toward
// the cap, so no one else can crowd the user out.
#pragma once

#include <httplib.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/connection_owner.h"

namespace hv {

struct ConnectionLimits {
  std::chrono::milliseconds head_timeout{3000};
  std::chrono::milliseconds io_timeout{5000};
  size_t workers = 32;
  // The user's connections open at once, waiting or served: one more is closed at once.
  // Without a cap, idle connections would use up the program's open files, and the backup's
  // next file would fail to open.
  size_t max_connections = 512;
};

// Who holds the other end of an accepted connection. Called on the listener thread.
using OwnerLookup = std::function<platform::PeerOwner(int socket)>;

class GatedServer : public httplib::Server {
 public:
  static constexpr size_t kMaxHead = 32 << 10;
  static constexpr size_t kMaxDrain = 4 << 20;
  // Closed connections of other users that follow each other with less than this between them
  // are one burst, logged once.
  static constexpr int64_t kStrangerQuietMs = 60'000;

  // Connections are the user's when `owner_of` finds this process's user at their other end,
  // or when it finds no socket table to look in.
  explicit GatedServer(ConnectionLimits limits, OwnerLookup owner_of = platform::connection_owner);
  // Closes the connections still waiting and waits for the requests under way.
  ~GatedServer() override;

  // Lets connections queue up beyond cpp-httplib's short listen backlog. After binding.
  void widen_backlog();

  // Closes the connection once this response is written: a refused request's body may still
  // be on its way, and must not be read as the next request. For handlers only.
  static void close_after(httplib::Response& res);

  struct Connection;

 private:
  class Queue;

  // Called by the listener for each accepted socket: hands it to the gate and returns.
  bool process_and_close_socket(socket_t sock) override;

  // Whether an accepted connection is the user's own; logs the others. On the listener thread.
  bool from_user(int sock);
  void start_threads();
  void stop_threads();
  void gate_loop();
  void worker_loop();
  // Reads what has arrived of a waiting connection's head, or drops what arrives on a refused
  // one; false when it is to be closed.
  bool read_waiting(Connection& c);
  void serve(std::unique_ptr<Connection> c);
  // A connection whose next head is complete goes to the workers, any other to the gate.
  void next_request(std::unique_ptr<Connection> c);
  void wake_gate();

  const ConnectionLimits limits_;
  const OwnerLookup owner_of_;
  const uid_t user_;
  // Read and written on the listener thread only.
  int64_t last_stranger_ms_ = 0;
  bool stranger_seen_ = false;
  bool blind_logged_ = false;
  std::atomic<size_t> open_{0};  // connections not yet closed
  std::atomic<bool> refusal_logged_{false};
  int wake_fd_ = -1;
  std::mutex mu_;
  std::condition_variable ready_changed_;
  std::vector<std::unique_ptr<Connection>> arriving_;  // for the gate, under mu_
  std::deque<std::unique_ptr<Connection>> ready_;      // for the workers, under mu_
  bool stopping_ = false;
  bool started_ = false;
  std::thread gate_;
  std::vector<std::thread> workers_;
};

}  // namespace hv
