#include "shell/bridge.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <string.h>
#include <sys/random.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/channels.h"
#include "shell/gated_server.h"
#include "util/exception_text.h"
#include "util/log.h"
#include "util/strict_json.h"

namespace hv {

using Json = nlohmann::ordered_json;

// The launch code until it is traded, then the session's cookie value.
struct Session {
  std::mutex mu;
  std::optional<std::string> launch_code;
  std::optional<std::string> token;
  std::function<void()> traded;
};

namespace {

constexpr char kCookie[] = "hv_session";
// A comment line keeps an idle stream moving, so a closed page is noticed within seconds.
constexpr std::chrono::milliseconds kPing{2000};

std::string random_hex(size_t bytes) {
  std::string raw(bytes, '\0');
  for (size_t got = 0; got < bytes;) {
    ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : raw) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A request's body may carry a password; it is zeroed as soon as it has been read.
void wipe(std::string& body) {
  explicit_bzero(body.data(), body.size());
  body.clear();
}

void refuse_body(httplib::Response& res, int status) {
  res.status = status;
  GatedServer::close_after(res);
}

// The request's body, read up to Bridge::kMaxBody however it is sent: with a length, in
// chunks, or (with neither) none at all. Nothing after answering 413 or 400.
std::optional<std::string> read_body(const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& content) {
  std::string body;
  bool has_length = req.has_header("Content-Length");
  if (!has_length && !req.has_header("Transfer-Encoding")) return body;
  if (has_length && req.get_header_value<uint64_t>("Content-Length") > Bridge::kMaxBody) {
    refuse_body(res, 413);
    return std::nullopt;
  }
  bool too_big = false;
  bool read = content([&](const char* data, size_t size) {
    if (size > Bridge::kMaxBody - body.size()) {
      too_big = true;
      return false;
    }
    body.append(data, size);
    return true;
  });
  if (read && !too_big) return body;
  wipe(body);
  refuse_body(res, too_big ? 413 : 400);
  return std::nullopt;
}

constexpr std::string_view kInvoke = "/invoke/";

bool valid_command_name(std::string_view name) {
  return !name.empty() && name.find_first_not_of(
                              "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                              "0123456789_") == std::string_view::npos;
}

// Only the page's own routes are served; a request for anything else is refused before its
// body is read (the library would read a body in chunks without limit).
bool known_route(const httplib::Request& req) {
  if (req.method == "GET" || req.method == "HEAD") return true;
  if (req.method != "POST") return false;
  std::string_view path = req.path;
  return path == "/call" ||
         (path.starts_with(kInvoke) && valid_command_name(path.substr(kInvoke.size())));
}

void wipe_texts(Json& value) {
  if (value.is_string()) {
    std::string& text = value.get_ref<std::string&>();
    explicit_bzero(text.data(), text.size());
  } else if (value.is_structured()) {
    for (Json& item : value) wipe_texts(item);
  }
}

void forbid(httplib::Response& res) {
  res.status = 403;
  GatedServer::close_after(res);
  res.set_content("Forbidden", "text/plain");
}

// The value of one header that must appear at most once; nothing when absent, and `bad`
// set when it appears more than once.
std::optional<std::string> single_header(const httplib::Request& req, const char* name, bool& bad) {
  size_t count = req.get_header_value_count(name);
  if (count > 1) bad = true;
  if (count != 1) return std::nullopt;
  return req.get_header_value(name);
}

// The session cookie's values among the request's Cookie headers.
std::vector<std::string_view> session_cookies(const httplib::Request& req) {
  std::vector<std::string_view> found;
  auto [begin, end] = req.headers.equal_range("Cookie");
  for (auto it = begin; it != end; ++it) {
    std::string_view rest = it->second;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      size_t eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == kCookie) {
        found.push_back(pair.substr(eq + 1));
      }
    }
  }
  return found;
}

bool accepts_brotli(std::string_view accept_encoding) {
  while (!accept_encoding.empty()) {
    size_t comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding =
        comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    size_t semi = item.find(';');
    std::string_view coding = item.substr(0, semi);
    while (!coding.empty() && coding.back() == ' ') coding.remove_suffix(1);
    if (coding != "br") continue;
    std::string_view params = semi == std::string_view::npos ? "" : item.substr(semi + 1);
    size_t q = params.find("q=");
    if (q == std::string_view::npos) return true;
    return std::strtod(std::string(params.substr(q + 2)).c_str(), nullptr) > 0;
  }
  return false;
}

std::string content_type(std::string_view path) {
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  if (path.ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

bool valid_channel(std::string_view channel) {
  return !channel.empty() && channel.size() <= 64 &&
         channel.find_first_not_of(
             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
             "0123456789-_") == std::string_view::npos;
}

// One call of the page: {"channel": K, "id": N, "name": "...", "args": {...}}.
struct PageCall {
  std::string channel;
  uint64_t id = 0;
  std::string name;
  std::string args;  // the arguments object as JSON text; empty for none
};

Result<PageCall> read_call(const std::string& body) {
  Result<Json, std::string> parsed = parse_strict(body);
  if (!parsed) return fail("the call is not JSON: " + parsed.error());
  Json& call = *parsed;
  PageCall out;
  std::optional<std::string> refusal;
  if (!call.is_object()) {
    refusal = "the call is not an object";
  } else if (!call.contains("channel") || !call["channel"].is_string() ||
             !valid_channel(call["channel"].get_ref<const std::string&>())) {
    refusal = "the call has no channel";
  } else if (!call.contains("id") || !call["id"].is_number_unsigned()) {
    refusal = "the call has no id";
  } else if (!call.contains("name") || !call["name"].is_string()) {
    refusal = "the call has no name";
  } else {
    out.channel = call["channel"].get<std::string>();
    out.id = call["id"].get<uint64_t>();
    out.name = call["name"].get<std::string>();
    if (call.contains("args")) out.args = dump_compact(call["args"]);
  }
  wipe_texts(call);
  if (refusal) return fail(*refusal);
  return out;
}

// The number of the last message a reconnecting event stream's client has seen; 0 for none.
uint64_t last_event_id(const httplib::Request& req) {
  std::string text = req.get_header_value("Last-Event-ID");
  if (text.empty() || text.size() > 19 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  return std::stoull(text);
}

// The folder dialog waits for the person however long they take, so its call has no limit.
bool waits_for_the_person(std::string_view command) { return command == "pick_folder"; }

// The launch answer's page, which opens the window's page. It names the page's icon, so the
// browser asks for no other.
std::string refresh_page(const WindowSettings& window) {
  return "<!doctype html>\n<title>" + window.title +
         "</title>\n<link rel=\"icon\" href=\"/icon.png\">\n" +
         "<meta http-equiv=\"refresh\" content=\"0; url=" + window.page + "\">\n";
}

}  // namespace

Bridge::Bridge(const AppContext& context, Dispatcher& dispatcher)
    : Bridge(context, dispatcher, ConnectionLimits{}) {}

Bridge::Bridge(const AppContext& context, Dispatcher& dispatcher, const ConnectionLimits& limits,
               ReplyLimits replies)
    : context_(context),
      dispatcher_(dispatcher),
      server_(std::make_unique<GatedServer>(limits)),
      channels_(std::make_shared<Channels>(replies)),
      session_(std::make_shared<Session>()) {
  session_->launch_code = random_hex(32);
  route();
  watcher_ = std::thread([channels = channels_] { channels->watch(); });
}

Bridge::~Bridge() {
  channels_->stop();
  server_->stop();
  if (listener_.joinable()) listener_.join();
  watcher_.join();
}

Result<void> Bridge::start() {
  int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) return fail("cannot listen on 127.0.0.1");
  server_->widen_backlog();
  host_ = "127.0.0.1:" + std::to_string(port);
  origin_ = "http://" + host_;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  listener_ = std::thread([server = server_.get(), ended] {
    server->listen_after_bind();
    *ended = true;
  });
  // Until the server runs, stopping it would not end the listener.
  while (!server_->is_running() && !*ended) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!server_->is_running()) return fail("cannot serve on " + origin_);
  return {};
}

std::string Bridge::launch_address() const {
  std::lock_guard lock(session_->mu);
  return origin_ + "/launch?code=" + session_->launch_code.value_or("");
}

void Bridge::on_launch(std::function<void()> traded) {
  std::lock_guard lock(session_->mu);
  session_->traded = std::move(traded);
}

void Bridge::wait_until_page_gone(std::chrono::milliseconds grace) {
  channels_->wait_until_gone(grace);
}

bool Bridge::admitted(const httplib::Request& req, httplib::Response& res) {
  bool repeated = false;
  std::optional<std::string> host = single_header(req, "Host", repeated);
  std::optional<std::string> origin = single_header(req, "Origin", repeated);
  if (repeated || host != host_ || (origin && *origin != origin_)) {
    forbid(res);
    return false;
  }
  if (req.path == "/launch") {
    trade_launch_code(req, res);
    return false;
  }
  std::lock_guard lock(session_->mu);
  bool session = false;
  for (std::string_view value : session_cookies(req)) {
    if (session_->token && same_secret(value, *session_->token)) session = true;
  }
  if (!session) {
    forbid(res);
    return false;
  }
  if (!known_route(req)) {
    res.status = req.method == "POST" ? 404 : 405;
    GatedServer::close_after(res);
    return false;
  }
  return true;
}

void Bridge::trade_launch_code(const httplib::Request& req, httplib::Response& res) {
  std::function<void()> traded;
  {
    std::lock_guard lock(session_->mu);
    std::string code = req.get_param_value("code");
    if (req.method != "GET" || !session_->launch_code ||
        !same_secret(code, *session_->launch_code)) {
      forbid(res);
      return;
    }
    session_->launch_code.reset();
    session_->token = random_hex(32);
    traded = std::move(session_->traded);
    res.set_header("Set-Cookie", std::string(kCookie) + "=" + *session_->token +
                                     "; Path=/; HttpOnly; SameSite=Strict");
  }
  // A refresh from this origin rather than a redirect: a redirect would go on with the
  // navigation the launch file started, which is cross-site, and the browser would then hold
  // the SameSite=Strict cookie back from the page.
  res.status = 200;
  res.set_header("Content-Security-Policy", context_.security_policy(req.path, origin_));
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Cache-Control", "no-store");
  res.set_content(refresh_page(context_.window), "text/html; charset=utf-8");
  if (traded) traded();
}

void Bridge::route() {
  using httplib::Request;
  using httplib::Response;
  using HandlerResponse = httplib::Server::HandlerResponse;

  // Bodies are read by the routes themselves (read_body); this only backs that up.
  server_->set_payload_max_length(kMaxBody);
  // No logger is set: neither requests nor their bodies are written anywhere.
  server_->set_exception_handler([](const Request& req, Response& res, std::exception_ptr error) {
    // The path only: a request's body may hold a password.
    log_error("the request for " + req.path + " failed: " + exception_text(error));
    res.status = 500;
    res.set_content("Internal error", "text/plain");
  });
  server_->set_pre_routing_handler([this](const Request& req, Response& res) {
    return admitted(req, res) ? HandlerResponse::Unhandled : HandlerResponse::Handled;
  });

  server_->Get("/events", [this](const Request& req, Response& res) {
    std::string channel = req.get_param_value("channel");
    if (!valid_channel(channel)) {
      res.status = 400;
      return;
    }
    channels_->attach(channel);
    res.set_header("Cache-Control", "no-store");
    std::shared_ptr<Channels> channels = channels_;
    res.set_chunked_content_provider(
        "text/event-stream",
        [channels, channel, last_seen = last_event_id(req), first = true](
            size_t, httplib::DataSink& sink) mutable {
          // The browser reconnects half a second after a stream breaks.
          std::string out = first ? "retry: 500\n\n" : "";
          first = false;
          if (!channels->take(channel, last_seen, out, kPing)) return false;
          if (out.empty()) out = ":\n\n";
          // What could not be sent stays with the channel for the stream that replaces this one.
          return sink.write(out.data(), out.size());
        },
        [channels, channel](bool) { channels->detach(channel); });
  });

  // A page file by its exact key, nested folders included; the path is never walked, so any
  // other path (one with "." or "..", another case, a trailing "/") finds nothing.
  server_->Get(R"(/.*)", [this](const Request& req, Response& res) {
    const EmbeddedAssets::Stored* file = context_.assets.stored(req.path);
    if (!file) {
      res.status = 404;
      return;
    }
    auto body = std::make_shared<std::string>();
    if (accepts_brotli(req.get_header_value("Accept-Encoding"))) {
      *body = file->brotli;
      res.set_header("Content-Encoding", "br");
    } else if (std::optional<std::string> bytes = brotli_decode(file->brotli, file->size)) {
      *body = std::move(*bytes);
    } else {
      res.status = 500;
      return;
    }
    res.set_header("Content-Security-Policy", context_.security_policy(req.path, origin_));
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
    res.set_header("Vary", "Accept-Encoding");
    // A sized provider: the server sends these bytes as they are, never compressing again.
    res.set_content_provider(body->size(), content_type(req.path),
                             [body](size_t offset, size_t length, httplib::DataSink& sink) {
                               return sink.write(body->data() + offset, length);
                             });
  });

  server_->Post(
      "/call", [this](const Request& req, Response& res, const httplib::ContentReader& content) {
        std::optional<std::string> body = read_body(req, res, content);
        if (!body) return;
        Result<PageCall> call = read_call(*body);
        wipe(*body);
        if (!call) {
          res.status = 400;
          res.set_content(call.error(), "text/plain");
          return;
        }
        auto turn = std::make_shared<CallTurn>();
        std::shared_ptr<Channels> channels = channels_;
        uint64_t ticket = channels->expect(call->channel, call->id, call->name, turn,
                                           !waits_for_the_person(call->name));
        dispatcher_.call(
            std::move(call->name), std::move(call->args),
            [channels, ticket](Reply reply) { channels->answer(ticket, reply); }, std::move(turn));
        res.status = 202;
      });

  server_->Post(R"(/invoke/([A-Za-z0-9_]+))",
                [this](const Request& req, Response& res, const httplib::ContentReader& content) {
                  std::optional<std::string> args = read_body(req, res, content);
                  if (!args) return;
                  // The dispatcher takes an empty body as the empty argument object.
                  Reply reply = dispatcher_.dispatch(req.matches[1], std::move(*args));
                  if (reply.ok) {
                    res.set_content(reply.text, "application/json");
                  } else {
                    res.status = 422;
                    res.set_content(dump_compact(Json{{"error", reply.text}}), "application/json");
                  }
                });
}

}  // namespace hv
