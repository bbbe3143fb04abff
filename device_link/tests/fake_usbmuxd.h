// A fake usbmuxd peer on loopback at an ephemeral port: one thread per connection, scripted
// replies given as raw property-list bodies, faults, and a log of the raw requests. It reads
// requests with pugixml directly, never with the library's own reader.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hv::device_link::testing {

struct LoggedRequest {
  uint32_t length = 0, version = 0, message = 0, tag = 0;
  std::string body;
  // Top-level keys in order, with each value's element name and text.
  std::vector<std::string> keys;
  std::map<std::string, std::pair<std::string, std::string>> values;
  std::string message_type() const;
};

enum class Fault {
  kNone,
  kCloseAfterBytes,  // write the first `fault_bytes` bytes of the reply, then close
  kStallAfterBytes,  // write the first `fault_bytes` bytes of the reply, then nothing more
  kReset,            // close with a reset instead of a reply
  kLengthField,      // send the header with `fault_length` as its length field, then the body
  kSilence,          // never answer
};

class FakeUsbmuxd {
 public:
  FakeUsbmuxd();
  ~FakeUsbmuxd();

  uint16_t port() const { return port_; }

  void set_list_reply(std::string body);
  void set_pair_record(const std::string& udid, std::string record_bytes);
  void set_pair_reply(std::string body);  // replaces every ReadPairRecord reply
  void set_connect_reply(uint16_t port, std::string body);
  void set_connect_number(uint16_t port, int64_t number);
  void set_fault(Fault fault, size_t bytes = 0, uint32_t length = 0);
  // A device service behind a successful Connect to `port`, given the tunnel's descriptor;
  // without one the tunnel echoes what it gets.
  void set_service(uint16_t port, std::function<void(int fd)> serve);

  std::vector<LoggedRequest> requests();
  // Waits until `n` client connections have ended from the client's side.
  bool wait_closed_by_client(size_t n);

 private:
  void accept_loop();
  void serve(int fd);
  std::string reply_for(const LoggedRequest& r, std::optional<uint16_t>* tunnel);
  // False when the connection was reset and must be closed at once.
  bool send_reply(int fd, const LoggedRequest& r, const std::string& body);
  void forget(int fd);

  int listener_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string list_reply_;
  std::map<std::string, std::string> pair_records_;
  std::optional<std::string> pair_reply_;
  std::map<uint16_t, std::string> connect_replies_;
  std::map<uint16_t, std::function<void(int)>> services_;
  Fault fault_ = Fault::kNone;
  size_t fault_bytes_ = 0;
  uint32_t fault_length_ = 0;
  std::vector<LoggedRequest> log_;
  std::vector<int> fds_;
  size_t closed_by_client_ = 0;
  bool stopping_ = false;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

// A request body read with pugixml: its top-level keys, values and element names.
LoggedRequest parse_xml_request(std::string body);

// A reply body as an XML property list, the dictionary's inside given as text.
std::string xml_reply(const std::string& dict_inside);

}  // namespace hv::device_link::testing
