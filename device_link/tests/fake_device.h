// The phone's side of a tunnel for the fake usbmuxd: a lockdown service with a TLS server after
// StartSession, and an AFC file service. Each is handed to FakeUsbmuxd::set_service; their state
// is shared with the serving threads, so a fake may be dropped before its tunnels end.
#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fake_usbmuxd.h"

namespace hv::device_link::testing {

struct TlsServerConfig {
  std::string cert_pem;  // the phone's certificate; the paired device certificate by default
  std::string key_pem;
  int max_version = 0;  // 0 for the highest
  bool close_mid_handshake = false;
};

// What the TLS server saw of the client.
struct TlsSeen {
  bool done = false;
  std::string server_name;
  int version = 0;
  bool client_certificate = false;
  std::vector<int> signature_schemes;  // the client's offer, as TLS code points
};

class FakeLockdown {
 public:
  FakeLockdown();
  // A GetValue reply for `key` ("" for none) holding this XML value text.
  void set_value(const std::string& key, const std::string& value_xml);
  // The whole reply body for GetValue with `key`: errors, odd types, binary forms.
  void set_reply(const std::string& key, std::string body);
  // GetValue for `key` is answered only once the client has closed its side.
  void set_late(const std::string& key);
  void set_session_reply(std::string body);
  void set_service_reply(std::string body);
  TlsServerConfig& tls() { return state_->tls; }

  std::function<void(int)> service();
  std::vector<LoggedRequest> requests();
  std::vector<TlsSeen> tls_seen();

 private:
  struct State {
    std::mutex mu;
    std::map<std::string, std::string> replies;
    std::set<std::string> late;
    std::string session_reply;
    std::string service_reply;
    TlsServerConfig tls;
    std::vector<LoggedRequest> log;
    std::vector<TlsSeen> seen;
  };
  static void serve(State& state, int fd);
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class FakeAfc {
 public:
  // How reading a file goes wrong once `after` bytes of it were sent.
  enum class ReadFault { kNone, kError, kSilent };

  FakeAfc();
  // A folder's names as listed ("." and ".." are not added); the folder also has file info.
  void set_folder(const std::string& path, std::vector<std::string> names);
  // A regular file with its bytes and modification time (nanoseconds since 1970).
  void set_file(const std::string& path, std::string content, uint64_t modified_ns = 0);
  // Reads of `path` past `after` bytes fail with a read error, or are never answered.
  void set_read_fault(const std::string& path, ReadFault fault, size_t after);
  // The file information of `path` tells this size, whatever its bytes are.
  void set_reported_size(const std::string& path, uint64_t size);
  // Reads of `path` never reach an end: past its bytes they give filler, up to kEndlessBound
  // bytes in all, which only a reader that ignores the reported size gets to.
  void set_endless(const std::string& path);
  static constexpr size_t kEndlessBound = 64 * 1024 * 1024;
  void set_device_info(std::vector<std::string> pieces);
  // A listing of `path` that is never answered.
  void set_silent(const std::string& path);
  // Raw replies sent, one per request, before the scripted answers; `then_close` ends the
  // tunnel after it.
  void push_raw_reply(std::string bytes, bool then_close = false);
  TlsServerConfig& tls() { return state_->tls; }
  void set_tls(bool on) { state_->use_tls = on; }

  std::function<void(int)> service();
  std::vector<std::string> requests();  // each request packet's bytes
  std::vector<std::string> opened();    // the paths of the files opened, in order
  size_t open_handles();                // files opened and not closed yet
  std::vector<TlsSeen> tls_seen();

 private:
  struct File {
    std::string content;
    uint64_t modified_ns = 0;
    ReadFault fault = ReadFault::kNone;
    size_t fault_after = 0;
    std::optional<uint64_t> reported_size;
    bool endless = false;
  };
  struct State {
    std::mutex mu;
    std::map<std::string, std::vector<std::string>> folders;
    std::map<std::string, File> files;
    std::vector<std::string> opened;
    size_t open_handles = 0;
    std::set<std::string> silent;
    std::vector<std::string> info;
    std::vector<std::pair<std::string, bool>> raw;
    bool use_tls = false;
    TlsServerConfig tls;
    std::vector<std::string> log;
    std::vector<TlsSeen> seen;
  };
  static void serve(State& state, int fd);
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// An AFC packet as the phone sends it.
std::string afc_packet(uint64_t operation, const std::string& header_payload,
                       const std::string& payload, uint64_t number = 0,
                       uint64_t magic = 0x4141504C36414643);
std::string afc_status(uint64_t code);

}  // namespace hv::device_link::testing
