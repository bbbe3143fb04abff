/*
 * Plays the usbmuxd daemon on a loopback TCP port. An acceptor thread gives each connection a
 * worker, which answers plist requests in a loop until a Connect succeeds; the connection then
 * becomes a tunnel to the service registered for that port, or an echo if there is none. Tests
 * script replies and faults from their own thread, so the scripted data, the log and the list of
 * open sockets are guarded by one mutex. Shutting the sockets down is what wakes blocked threads
 * when the fake is destroyed.
 */
#include "fake_usbmuxd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <pugixml.hpp>
#include <stdexcept>

#include "pair_records.h"

namespace hv::device_link::testing {
namespace {

bool read_all(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

void write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

uint32_t le32(const uint8_t* p) {
  // Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more would not
  // fit when moved up by 24.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

std::string le32_bytes(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
  return out;
}

// A body that is not XML leaves keys and values empty, while the raw body stays in the request for
// the log.
void parse_request(LoggedRequest& r) {
  pugi::xml_document doc;
  if (!doc.load_buffer(r.body.data(), r.body.size())) return;
  auto dict = doc.child("plist").child("dict");
  for (auto key = dict.child("key"); key; key = key.next_sibling("key")) {
    auto value = key.next_sibling();
    r.keys.push_back(key.child_value());
    // Stores the element's name with its text, so an empty true element becomes {"true", ""}. A
    // repeated key shows up twice in keys, but the last value wins.
    r.values[key.child_value()] = {value.name(), value.child_value()};
  }
}

}  // namespace

LoggedRequest parse_xml_request(std::string body) {
  LoggedRequest r;
  r.body = std::move(body);
  parse_request(r);
  return r;
}

std::string LoggedRequest::message_type() const {
  auto it = values.find("MessageType");
  return it == values.end() ? "" : it->second.second;
}

std::string xml_reply(const std::string& dict_inside) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + dict_inside +
         "</dict></plist>\n";
}

FakeUsbmuxd::FakeUsbmuxd() {
  // The phone's TLS server writes with plain write(): a client gone must not end the tests.
  std::signal(SIGPIPE, SIG_IGN);
  // The address is bound with port 0, so the system picks a free port and getsockname reads it
  // back. Tests running in parallel therefore do not collide.
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("fake usbmuxd cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  list_reply_ = xml_reply("<key>DeviceList</key><array/>");
  // Started last, since the thread uses the listener and the default reply at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeUsbmuxd::~FakeUsbmuxd() {
  {
    std::lock_guard lock(mu_);
    // Set under the same mutex that accept_loop takes before registering a socket. A connection is
    // thus either in fds_ and shut down here, or sees the flag and is closed there.
    stopping_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listener_, SHUT_RDWR);
  // The acceptor goes first because it adds to workers_. Both joins run without the mutex, which
  // the workers need in order to finish.
  acceptor_.join();
  for (auto& t : workers_) t.join();
  ::close(listener_);
}

void FakeUsbmuxd::set_list_reply(std::string body) {
  std::lock_guard lock(mu_);
  list_reply_ = std::move(body);
}

void FakeUsbmuxd::set_pair_record(const std::string& udid, std::string record_bytes) {
  std::lock_guard lock(mu_);
  pair_records_[udid] = std::move(record_bytes);
}

void FakeUsbmuxd::set_pair_reply(std::string body) {
  std::lock_guard lock(mu_);
  pair_reply_ = std::move(body);
}

void FakeUsbmuxd::set_connect_reply(uint16_t port, std::string body) {
  std::lock_guard lock(mu_);
  connect_replies_[port] = std::move(body);
}

void FakeUsbmuxd::set_connect_number(uint16_t port, int64_t number) {
  set_connect_reply(port, xml_reply("<key>MessageType</key><string>Result</string>"
                                    "<key>Number</key><integer>" +
                                    std::to_string(number) + "</integer>"));
}

void FakeUsbmuxd::set_fault(Fault fault, size_t bytes, uint32_t length) {
  std::lock_guard lock(mu_);
  fault_ = fault;
  fault_bytes_ = bytes;
  fault_length_ = length;
}

void FakeUsbmuxd::set_service(uint16_t port, std::function<void(int fd)> serve) {
  // Takes the mutex itself, so it has to come before the lock below; the mutex is not recursive.
  set_connect_number(port, 0);
  std::lock_guard lock(mu_);
  services_[port] = std::move(serve);
}

std::vector<LoggedRequest> FakeUsbmuxd::requests() {
  std::lock_guard lock(mu_);
  return log_;
}

// The count covers the fake's whole lifetime, so n is a total and not a number of further
// closings. False means that 20 seconds passed first.
bool FakeUsbmuxd::wait_closed_by_client(size_t n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return closed_by_client_ >= n; });
}

void FakeUsbmuxd::accept_loop() {
  while (true) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mu_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    // Registered before its worker exists, so the destructor can wake the worker from its very
    // first read.
    fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

std::string FakeUsbmuxd::reply_for(const LoggedRequest& r, std::optional<uint16_t>* tunnel) {
  std::lock_guard lock(mu_);
  std::string type = r.message_type();
  if (type == "ListDevices") return list_reply_;
  if (type == "ReadPairRecord") {
    // A scripted reply overrides the stored records, whichever id is asked for.
    if (pair_reply_) return *pair_reply_;
    auto it = pair_records_.find(r.values.at("PairRecordID").second);
    if (it == pair_records_.end()) {
      return xml_reply(
          "<key>MessageType</key><string>Result</string><key>Number</key><integer>2</integer>");
    }
    return xml_reply("<key>PairRecordData</key><data>" + base64_of(it->second) + "</data>");
  }
  if (type == "Connect") {
    // PortNumber carries the port in network byte order read as a little-endian number.
    auto wire = static_cast<uint16_t>(std::stoul(r.values.at("PortNumber").second));
    // Swaps the two bytes back: port 50000 is 0xC350, arrives as 0x50C3 (20675), and becomes
    // 0xC350 again.
    auto port = static_cast<uint16_t>((wire & 0xFF) << 8 | wire >> 8);
    auto it = connect_replies_.find(port);
    std::string body = it == connect_replies_.end()
                           ? xml_reply("<key>Number</key><integer>3</integer>")
                           : it->second;
    // The reply text itself decides whether a tunnel opens, so a body scripted through
    // set_connect_reply must contain exactly this text to do so.
    if (body.find("<key>Number</key><integer>0</integer>") != std::string::npos) *tunnel = port;
    return body;
  }
  return xml_reply("<key>Number</key><integer>1</integer>");
}

// The scripted fault applies to each reply until it is changed. False means that the socket must
// be dropped at once, true that serve goes on as usual.
bool FakeUsbmuxd::send_reply(int fd, const LoggedRequest& r, const std::string& body) {
  Fault fault;
  size_t fault_bytes;
  uint32_t fault_length;
  {
    std::lock_guard lock(mu_);
    fault = fault_;
    fault_bytes = fault_bytes_;
    fault_length = fault_length_;
  }
  // The length counts the 16 header bytes too: a body of 100 bytes gives 116. The tag is copied
  // from the request so the client can match the reply.
  uint32_t length =
      fault == Fault::kLengthField ? fault_length : 16 + static_cast<uint32_t>(body.size());
  std::string packet =
      le32_bytes(length) + le32_bytes(1) + le32_bytes(8) + le32_bytes(r.tag) + body;
  switch (fault) {
    case Fault::kNone:
    case Fault::kLengthField:
      write_all(fd, packet);
      break;
    case Fault::kCloseAfterBytes:
      // The half close that follows ends the client's reading, while this side can still read and
      // so notice when the client leaves.
      write_all(fd, packet.substr(0, fault_bytes));
      ::shutdown(fd, SHUT_WR);
      break;
    case Fault::kStallAfterBytes:
      write_all(fd, packet.substr(0, fault_bytes));
      break;
    case Fault::kReset: {
      // Closing with a zero linger time sends a reset.
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      // The close in forget then sends the reset. Waiting for the client first would defeat it.
      return false;
    }
    case Fault::kSilence:
      break;
  }
  return true;
}

void FakeUsbmuxd::serve(int fd) {
  std::optional<uint16_t> tunnel;
  while (!tunnel) {
    uint8_t header[16];
    if (!read_all(fd, header, sizeof header)) break;
    LoggedRequest r{
        le32(header), le32(header + 4), le32(header + 8), le32(header + 12), {}, {}, {}};
    // Anything below 16 would wrap around in the subtraction that follows.
    if (r.length < 16 || r.length > (1u << 20)) break;
    r.body.resize(r.length - 16);
    if (!read_all(fd, reinterpret_cast<uint8_t*>(r.body.data()), r.body.size())) break;
    parse_request(r);
    {
      std::lock_guard lock(mu_);
      log_.push_back(r);
    }
    if (!send_reply(fd, r, reply_for(r, &tunnel))) {
      forget(fd);
      return;
    }
  }
  // Through a tunnel the peer is the device's service, or an echo of what it gets.
  std::function<void(int)> service;
  if (tunnel) {
    std::lock_guard lock(mu_);
    // The function is copied out, so the service runs without the mutex and other connections
    // carry on.
    if (auto it = services_.find(*tunnel); it != services_.end()) service = it->second;
  }
  if (service) {
    service(fd);
    ::shutdown(fd, SHUT_RDWR);
  }
  char buffer[4096];
  ssize_t n = 0;
  while (tunnel && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
    write_all(fd, std::string(buffer, static_cast<size_t>(n)));
  }
  // Wait for the client's side to end (also after a fault), unless the fake is stopping.
  while (!tunnel && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  {
    std::lock_guard lock(mu_);
    // Closings caused by the destructor are left out, since they are not the client's doing.
    if (!stopping_) ++closed_by_client_;
  }
  forget(fd);
  cv_.notify_all();
}

void FakeUsbmuxd::forget(int fd) {
  std::lock_guard lock(mu_);
  // Removing and closing under one lock keeps the destructor from shutting down a descriptor
  // number that the system has already given to something else.
  std::erase(fds_, fd);
  ::close(fd);
}

}  // namespace hv::device_link::testing
