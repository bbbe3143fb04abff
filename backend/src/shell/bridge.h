// The page's bridge: an HTTP server on 127.0.0.1 that serves the embedded page files and
// routes the page's command calls to the dispatcher.
//
// It is open only to the page of this run. The launch address carries a one-time code that is
// traded for an HttpOnly, SameSite=Strict session cookie; every other request needs that
// cookie, a Host of the server's own address and, when it carries one, the server's own
// Origin. Anything else gets 403 and runs nothing. Request bodies are capped at kMaxBody however
// they are sent (413 above it) and never logged; a request without a body has none. Idle and
// slow connections are closed after a few seconds and hold no server thread (gated_server.h).
//
//   GET  /launch?code=C      trades the code for the cookie, then refreshes to the page
//   GET  /index.html ...     the page's files, from memory, with the security policy
//   GET  /events?channel=K   one long-lived event stream: {"id":N,"ok":value} or
//                            {"id":N,"error":"text"} for each call made on channel K, each
//                            numbered; a stream reopened with Last-Event-ID gets what came
//                            after that number (shell/channels.h)
//   POST /call               {"channel":K,"id":N,"name":"job_status","args":{...}}: 202 at once;
//                            the reply, or an error reply once ReplyLimits pass, comes on /events
//   POST /invoke/<command>   the arguments object as the body (none: the empty object): 200
//                            with the reply's JSON, or 422 with {"error":"text"} (for scripts
//                            and tests)
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "lib/dispatcher.h"
#include "shell/app_context.h"
#include "shell/channels.h"
#include "util/result.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace hv {

class GatedServer;
struct ConnectionLimits;
struct Session;

class Bridge {
 public:
  static constexpr size_t kMaxBody = 1 << 20;

  // Serves `context`'s page and hands calls to `dispatcher`; both must outlive the bridge.
  // Nothing listens before start().
  Bridge(const AppContext& context, Dispatcher& dispatcher);
  // The same with other connection and reply limits than the program's own (for tests).
  Bridge(const AppContext& context, Dispatcher& dispatcher, const ConnectionLimits& limits,
         ReplyLimits replies = {});
  // Stops serving; waits for the requests under way (an /invoke waits for its reply).
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Listens on 127.0.0.1 at a free port and serves on threads of its own.
  Result<void> start();

  // "http://127.0.0.1:PORT"; valid after start().
  const std::string& origin() const { return origin_; }
  // The address that opens the page: the origin with the one-time launch code.
  std::string launch_address() const;

  // Calls `traded` once the launch code has been traded, on the server's thread, after the
  // session is made and before its answer is sent. Set it before anyone can hold the code.
  void on_launch(std::function<void()> traded);

  // Blocks until the page's event stream has been open and then none has been open for
  // `grace` (a reload opens a new one within it): the page's tab was closed.
  void wait_until_page_gone(std::chrono::milliseconds grace);

 private:
  // The Host, Origin, launch and cookie checks, ahead of every route.
  bool admitted(const httplib::Request& req, httplib::Response& res);
  void trade_launch_code(const httplib::Request& req, httplib::Response& res);
  void route();

  const AppContext& context_;
  Dispatcher& dispatcher_;
  std::unique_ptr<GatedServer> server_;
  std::shared_ptr<Channels> channels_;
  std::shared_ptr<Session> session_;
  std::string origin_;
  std::string host_;  // "127.0.0.1:PORT", the only Host accepted
  std::thread listener_;
  std::thread watcher_;  // answers the calls that run out of time
};

}  // namespace hv
