/*
 * Speaks the lockdown protocol over one DeviceConnection: a request dictionary goes out as an XML
 * property list behind a four-byte length, and one framed reply is read back. The get_value,
 * start_session and start_service requests go through exchange, which calls send_plist and then
 * read_plist, so a reply carrying Error reaches them as a failed Result. The shared state is the
 * connection's socket: a timeout resets it, and later requests on that connection then fail with
 * kNoConnection. The requests work on the client that connect_lockdown returns.
 */
#include "device_link/lockdown.h"

#include <string>

#include "device_link/tls_session.h"

namespace hv::device_link {
namespace {

Failure no_connection() { return fail(DeviceLinkError::of(DeviceLinkErrorKind::kNoConnection)); }

Failure unexpected(const char* text) { return fail(DeviceLinkError::unexpected_response(text)); }

// A step cut off by its deadline may have left half a message in the stream: drop the socket.
Failure closing_on_timeout(DeviceConnection& connection, DeviceLinkError error) {
  // Other errors pass through with the socket left in place. After the reset, the socket checks in
  // send_plist and read_plist answer kNoConnection.
  if (error.kind == DeviceLinkErrorKind::kSocketIo && error.io == std::errc::timed_out) {
    connection.socket.reset();
  }
  return fail(std::move(error));
}

const std::string* string_of(const PlistDict& dict, std::string_view key) {
  const PlistValue* v = dict_find(dict, key);
  return v ? v->get<std::string>() : nullptr;
}

// A string error is used as it stands. For a number the reply's ErrorString is preferred, and
// without one the number itself becomes the text, so a negative value of magnitude 5 gives "-5".
Result<std::string> error_text(const PlistValue& error, const PlistDict& reply) {
  if (const auto* s = error.get<std::string>()) return *s;
  if (const auto* n = error.get<PlistInteger>()) {
    if (const auto* s = string_of(reply, "ErrorString")) return *s;
    return (n->negative ? "-" : "") + std::to_string(n->magnitude);
  }
  return unexpected("error value is not a string or integer");
}

// Known texts map to their own kind through lockdown_error_kind. The rest become
// kUnknownDeviceError with the description appended, so Error "Foo" with ErrorDescription "bar"
// gives "Foo (bar)".
Failure reply_error(const PlistValue& error, const PlistDict& reply) {
  auto text = error_text(error, reply);
  if (!text) return fail(std::move(text).error());
  if (auto known = lockdown_error_kind(*text, reply)) return fail(std::move(*known));
  std::string shown = *text;
  if (const auto* description = string_of(reply, "ErrorDescription")) {
    shown += " (" + *description + ")";
  }
  return fail(DeviceLinkError::of(DeviceLinkErrorKind::kUnknownDeviceError, std::move(shown)));
}

Result<PlistDict> exchange(DeviceConnection& connection, const PlistDict& request,
                           Deadline deadline) {
  if (auto sent = send_plist(connection, request, deadline); !sent) {
    return fail(std::move(sent).error());
  }
  return read_plist(connection, deadline);
}

}  // namespace

Result<LockdownClient> connect_lockdown(const DeviceProvider& provider, Deadline deadline) {
  auto connection = provider.connect(kLockdownPort, deadline);
  if (!connection) return fail(std::move(connection).error());
  return LockdownClient{std::move(*connection)};
}

Result<void> send_plist(DeviceConnection& connection, const PlistDict& message, Deadline deadline) {
  if (!connection.socket) return no_connection();
  // The whole message is serialised and measured before the first byte is written, so a refusal
  // here leaves the stream untouched.
  auto xml = write_xml_plist(message);
  if (!xml) {
    // The match is on the exact text that write_xml_plist puts in its error; rewording it there
    // would make this branch stop matching.
    if (xml.error().text == "plist text is not UTF-8") {
      return fail(DeviceLinkError::of(DeviceLinkErrorKind::kUtf8Convert, xml.error().text));
    }
    return fail(std::move(xml).error());
  }
  if (xml->size() > kMaxLockdownMessage) return fail(DeviceLinkError::plist("message too large"));
  auto n = static_cast<uint32_t>(xml->size());
  // The length is sent most significant byte first: 300 bytes give 00 00 01 2C.
  uint8_t length[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                       static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  auto body = std::span(reinterpret_cast<const uint8_t*>(xml->data()), xml->size());
  DeviceSocket& socket = *connection.socket;
  Result<void> done = write_all(socket, length, deadline);
  if (done) done = write_all(socket, body, deadline);
  if (done) done = socket.flush(deadline);
  if (!done) return closing_on_timeout(connection, std::move(done).error());
  return {};
}

Result<PlistDict> read_plist(DeviceConnection& connection, Deadline deadline) {
  if (!connection.socket) return no_connection();
  uint8_t length[4];
  if (auto r = read_exact(*connection.socket, length, deadline); !r) {
    return closing_on_timeout(connection, std::move(r).error());
  }
  // The reverse of the framing in send_plist: 00 00 01 2C gives 300. Widening each byte to
  // uint32_t first keeps the shift by 24 in unsigned arithmetic.
  uint32_t n = uint32_t{length[0]} << 24 | uint32_t{length[1]} << 16 | uint32_t{length[2]} << 8 |
               uint32_t{length[3]};
  if (n > kMaxLockdownMessage) {
    return fail(DeviceLinkError::socket_io(std::make_error_code(std::errc::message_size)));
  }
  SecureBytes body(n);
  if (auto r = read_exact(*connection.socket, body, deadline); !r) {
    return closing_on_timeout(connection, std::move(r).error());
  }
  auto value = read_plist(std::span<const uint8_t>(body));
  if (!value) return fail(std::move(value).error());
  PlistDict* dict = value->get<PlistDict>();
  if (!dict) return fail(DeviceLinkError::plist("lockdown message is not a dictionary"));
  if (const PlistValue* error = dict_find(*dict, "Error")) return reply_error(*error, *dict);
  return std::move(*dict);
}

// The first two texts are searched for anywhere in the message, while the later ones must equal it
// exactly. nullopt means the text is not known here, and reply_error then builds the general
// error.
std::optional<DeviceLinkError> lockdown_error_kind(std::string_view text, const PlistDict& reply) {
  using K = DeviceLinkErrorKind;
  if (text.find("NSDebugDescription=Canceled by user.") != std::string_view::npos) {
    return DeviceLinkError::of(K::kCanceledByUser);
  }
  if (text.find("Developer mode is not enabled.") != std::string_view::npos) {
    return DeviceLinkError::of(K::kDeveloperModeOff);
  }
  if (text == "DeviceLocked") return DeviceLinkError::of(K::kLocked);
  if (text == "GetProhibited") return DeviceLinkError::of(K::kProhibited);
  if (text == "InvalidHostID") return DeviceLinkError::of(K::kNoPairingFile);
  if (text == "InternalError") {
    // InternalError is told apart by the reply's DetailedError; when that is absent or not a
    // string, the detail becomes "No context".
    const std::string* detailed = string_of(reply, "DetailedError");
    std::string detail = detailed ? *detailed : "No context";
    if (detail.find("There is no matching entry in the device map for") != std::string::npos) {
      return DeviceLinkError::of(K::kImageNotMounted);
    }
    return DeviceLinkError::of(K::kInternal, std::move(detail));
  }
  if (text == "SessionInactive") return DeviceLinkError::of(K::kNoSslSession);
  if (text == "MalformedCommand") return DeviceLinkError::of(K::kMalformed);
  if (text == "UnsupportedWatchKey") return DeviceLinkError::of(K::kWatchKeyUnsupported);
  return std::nullopt;
}

Result<PlistValue> get_value(LockdownClient& client, std::optional<std::string_view> key,
                             std::optional<std::string_view> domain, Deadline deadline) {
  PlistDict request = {{"Label", client.connection.label}, {"Request", "GetValue"}};
  if (key) request.emplace_back("Key", std::string(*key));
  if (domain) request.emplace_back("Domain", std::string(*domain));
  auto reply = exchange(client.connection, request, deadline);
  if (!reply) return fail(std::move(reply).error());
  const PlistValue* value = dict_find(*reply, "Value");
  if (!value) return unexpected("missing Value in GetValue response");
  // Copied out, because value points into the local reply.
  return *value;
}

Result<void> start_session(LockdownClient& client, const PairingFile& pair, Deadline deadline) {
  if (!client.connection.socket) return no_connection();
  PlistDict request = {{"Label", client.connection.label},
                       {"Request", "StartSession"},
                       {"HostID", pair.host_id},
                       {"SystemBUID", pair.system_buid}};
  auto reply = exchange(client.connection, request, deadline);
  if (!reply) return fail(std::move(reply).error());
  const PlistValue* ssl = dict_find(*reply, "EnableSessionSSL");
  // A missing entry and one that is not a boolean both leave enabled null and give the same error.
  const bool* enabled = ssl ? ssl->get<bool>() : nullptr;
  if (!enabled) return unexpected("missing EnableSessionSSL in StartSession response");
  if (!*enabled) return unexpected("EnableSessionSSL is false in StartSession response");
  // The handshake may begin only once the reply has been read whole, since both use the same
  // stream.
  return start_tls(client.connection, pair, deadline);
}

Result<StartedService> start_service(LockdownClient& client, std::string_view name,
                                     Deadline deadline) {
  PlistDict request = {{"Request", "StartService"}, {"Service", std::string(name)}};
  auto reply = exchange(client.connection, request, deadline);
  if (!reply) return fail(std::move(reply).error());
  const PlistValue* ssl = dict_find(*reply, "EnableServiceSSL");
  // Unlike EnableSessionSSL, this flag may be missing or not a boolean; both count as no TLS.
  bool tls = ssl && ssl->get<bool>() && *ssl->get<bool>();
  const PlistValue* port = dict_find(*reply, "Port");
  const PlistInteger* number = port ? port->get<PlistInteger>() : nullptr;
  if (!number) return unexpected("missing Port in StartService response");
  // The sign is stored apart from the magnitude, so without this check -1 would pass as port 1.
  if (number->negative)
    return unexpected("Port is not an unsigned integer in StartService response");
  return StartedService{static_cast<uint16_t>(number->magnitude & 0xFFFF), tls};
}

}  // namespace hv::device_link
