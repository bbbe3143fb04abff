/*
 * Speaks AFC, the file protocol of iOS devices, over a connection that open_afc_service sets up
 * through lockdown. The file and device calls build a packet, send it and take the next packet in
 * the stream as the reply, all by way of request. They share the socket and the packet counter in
 * AfcClient, so calls on one client must not overlap. A timeout or an oversized reply drops the
 * socket, and later sends and reads on that client then fail with kNoConnection.
 */
#include "device_link/afc.h"

#include <algorithm>
#include <map>

#include "device_link/lockdown.h"
#include "device_link/tls_session.h"

namespace hv::device_link {
namespace {

constexpr size_t kWritePiece = 65536;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void put_le64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Starts at the highest byte and shifts down to the lowest, so the host's byte order does not
// matter: 01 02 and six zero bytes give 513. The caller must have made sure that 8 bytes can be
// read at p.
uint64_t get_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

Failure afc_error(AfcErrorCode code) { return fail(DeviceLinkError::of_afc(code)); }

Failure unexpected(const char* text) { return fail(DeviceLinkError::unexpected_response(text)); }

// A step cut off by its deadline may have left half a packet in the stream: drop the socket.
Failure closing_on_timeout(AfcClient& client, DeviceLinkError error) {
  // Other errors pass through and leave the socket in place.
  if (error.kind == DeviceLinkErrorKind::kSocketIo && error.io == std::errc::timed_out) {
    client.connection.socket.reset();
  }
  return fail(std::move(error));
}

Result<void> read_part(AfcClient& client, std::span<uint8_t> buffer, Deadline deadline) {
  if (!client.connection.socket) {
    return fail(DeviceLinkError::of(DeviceLinkErrorKind::kNoConnection));
  }
  if (auto r = read_exact(*client.connection.socket, buffer, deadline); !r) {
    return closing_on_timeout(client, std::move(r).error());
  }
  return {};
}

// The status code of a Status reply: success gives nothing, else the error to fail with.
std::optional<DeviceLinkError> status_error(const Bytes& header_payload) {
  if (header_payload.size() < 8) {
    return DeviceLinkError::unexpected_response(
        "AFC error status response too short for error code");
  }
  uint64_t code = get_le64(header_payload.data());
  if (code == 0) return std::nullopt;
  // The range is checked on the full 64 bits before the cast. Otherwise a code such as 0x100000002
  // would be cut to 2 and pass for a known error. Codes outside both ranges become kUnknownError.
  bool named = (code >= 2 && code <= 23) || (code >= 30 && code <= 36);
  auto known = named ? afc_code_from(static_cast<uint32_t>(code)) : std::nullopt;
  return DeviceLinkError::of_afc(known.value_or(AfcErrorCode::kUnknownError));
}

// Replaces each maximal invalid subsequence with U+FFFD.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      out += s[i++];
      continue;
    }
    // need is the number of continuation bytes, and lo and hi bound the next one. The narrower
    // first bounds refuse overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
    // Bytes that cannot start a sequence, 80 to C1 and F5 to FF, leave need at 0.
    int need = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    size_t j = i + 1;
    bool ok = need > 0;
    for (int k = 0; ok && k < need; ++k, ++j) {
      if (j >= s.size()) {
        ok = false;
        break;
      }
      auto b = static_cast<uint8_t>(s[j]);
      // Leaving here keeps j on the byte that did not fit, so the outer loop looks at it again.
      // For E2 82 "z" the two bytes give one U+FFFD and the "z" is kept.
      if (b < lo || b > hi) {
        ok = false;
        break;
      }
      lo = 0x80;
      hi = 0xBF;
    }
    if (ok) {
      out.append(s.substr(i, j - i));
    } else {
      out.append(kReplacement);
      if (need == 0) j = i + 1;
    }
    i = j;
  }
  return out;
}

// An unsigned 64-bit decimal: an optional "+", then one or more digits and nothing else.
std::optional<uint64_t> afc_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. After 1844674407370955161 a digit 5 still fits and
    // gives the largest 64-bit value, while a digit 6 is refused.
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

// A reply with an error status comes back as a failure from afc_receive, so callers see only data
// replies and success statuses. With most a caller can lower the size limit for its reply.
Result<AfcPacket> request(AfcClient& client, AfcOperation operation, Bytes header_payload,
                          Deadline deadline, uint64_t most = kMaxAfcPacket) {
  AfcPacket packet = make_afc_packet(client, operation, std::move(header_payload));
  if (auto sent = afc_send(client, packet, deadline); !sent) return fail(std::move(sent).error());
  return afc_receive(client, deadline, most);
}

// The number of texts afc_strings gives, counted without copying any.
size_t afc_string_count(std::string_view text) {
  size_t count = 0;
  while (!text.empty()) {
    size_t end = text.find('\0');
    if (end != 0) ++count;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return count;
}

}  // namespace

// The order matters: the service is started inside the lockdown session, and only its answer tells
// the port to connect to and whether TLS is wanted. The one pairing record serves both the session
// and TLS. The first step that fails ends the call with its error.
Result<AfcClient> open_afc_service(const DeviceProvider& provider, Deadline deadline) {
  auto lockdown = connect_lockdown(provider, deadline);
  if (!lockdown) return fail(std::move(lockdown).error());
  auto pair = provider.load_pairing_file(deadline);
  if (!pair) return fail(std::move(pair).error());
  if (auto session = start_session(*lockdown, *pair, deadline); !session) {
    return fail(std::move(session).error());
  }
  auto service = start_service(*lockdown, kAfcServiceName, deadline);
  if (!service) return fail(std::move(service).error());
  auto connection = provider.connect(service->port, deadline);
  if (!connection) return fail(std::move(connection).error());
  // TLS has to be in place before the first AFC packet goes out on this connection.
  if (service->tls) {
    if (auto tls = start_tls(*connection, *pair, deadline); !tls)
      return fail(std::move(tls).error());
  }
  return AfcClient{std::move(*connection), 0};
}

AfcPacket make_afc_packet(AfcClient& client, AfcOperation operation, Bytes header_payload,
                          Bytes payload) {
  AfcPacket p;
  // this_length covers the fixed header and the header payload, and entire_length adds the
  // payload. With 16 bytes of header payload and no payload, both are kAfcHeaderSize + 16.
  p.header.this_length = kAfcHeaderSize + header_payload.size();
  p.header.entire_length = p.header.this_length + payload.size();
  // The number is used up when the packet is built, so a failed send leaves a gap in the sequence.
  p.header.packet_number = client.packet_counter++;
  p.header.operation = static_cast<uint64_t>(operation);
  p.header_payload = std::move(header_payload);
  p.payload = std::move(payload);
  return p;
}

Bytes afc_packet_bytes(const AfcPacket& packet) {
  Bytes out;
  const AfcPacketHeader& h = packet.header;
  // The order of these fields is the wire format; afc_receive reads them back at the same 8-byte
  // offsets.
  for (uint64_t v : {h.magic, h.entire_length, h.this_length, h.packet_number, h.operation}) {
    put_le64(out, v);
  }
  out.insert(out.end(), packet.header_payload.begin(), packet.header_payload.end());
  out.insert(out.end(), packet.payload.begin(), packet.payload.end());
  return out;
}

Result<void> afc_send(AfcClient& client, const AfcPacket& packet, Deadline deadline) {
  Bytes bytes = afc_packet_bytes(packet);
  if (!client.connection.socket) {
    return fail(DeviceLinkError::of(DeviceLinkErrorKind::kNoConnection));
  }
  DeviceSocket& socket = *client.connection.socket;
  // All pieces and the flush share one deadline, so a large packet gets no extra time.
  for (size_t at = 0; at < bytes.size(); at += kWritePiece) {
    size_t n = std::min(kWritePiece, bytes.size() - at);
    if (auto r = write_all(socket, std::span(bytes).subspan(at, n), deadline); !r) {
      return closing_on_timeout(client, std::move(r).error());
    }
  }
  if (auto r = socket.flush(deadline); !r) return closing_on_timeout(client, std::move(r).error());
  return {};
}

Result<AfcPacket> afc_receive(AfcClient& client, Deadline deadline, uint64_t most) {
  uint8_t raw[kAfcHeaderSize];
  if (auto r = read_part(client, raw, deadline); !r) return fail(std::move(r).error());
  AfcPacket p;
  AfcPacketHeader& h = p.header;
  h = {get_le64(raw), get_le64(raw + 8), get_le64(raw + 16), get_le64(raw + 24),
       get_le64(raw + 32)};
  if (h.operation < 1 || h.operation > 30) return afc_error(AfcErrorCode::kUnknownOpcode);
  if (h.magic != kAfcMagic) return afc_error(AfcErrorCode::kInvalidMagic);
  // Without this check the subtractions that size the two buffers below could wrap round to huge
  // values.
  if (h.this_length < kAfcHeaderSize || h.entire_length < h.this_length) {
    return unexpected("AFC packet lengths are inconsistent");
  }
  // Checked before memory is set aside for lengths the device chose. The body stays unread, so the
  // stream no longer stands at the start of a packet and the socket cannot be used again.
  if (h.entire_length > std::min(most, kMaxAfcPacket)) {
    client.connection.socket.reset();
    return unexpected("AFC packet too large");
  }
  p.header_payload.resize(h.this_length - kAfcHeaderSize);
  if (auto r = read_part(client, p.header_payload, deadline); !r) return fail(std::move(r).error());
  p.payload.resize(h.entire_length - h.this_length);
  if (auto r = read_part(client, p.payload, deadline); !r) return fail(std::move(r).error());
  // Looked at only after the whole packet has been read, so the client stays usable after an
  // ordinary error such as a missing file.
  if (h.operation == static_cast<uint64_t>(AfcOperation::kStatus)) {
    if (auto error = status_error(p.header_payload)) return fail(std::move(*error));
  }
  return p;
}

std::vector<std::string> afc_strings(std::span<const uint8_t> payload) {
  std::vector<std::string> out;
  std::string_view text = as_text(payload.data(), payload.size());
  out.reserve(afc_string_count(text));
  while (!text.empty()) {
    size_t end = text.find('\0');
    // When no NUL is left, end is npos and the piece runs to the end of the text.
    std::string_view piece = text.substr(0, end);
    if (!piece.empty()) out.push_back(lossy_utf8(piece));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

Result<std::vector<std::string>> afc_read_dir(AfcClient& client, std::string_view path,
                                              Deadline deadline) {
  auto reply = request(client, AfcOperation::kReadDir, Bytes(path.begin(), path.end()), deadline,
                       kAfcHeaderSize + kMaxAfcListingBytes);
  if (!reply) return fail(std::move(reply).error());
  // Counted before any string is made, because many very short names take far more memory as
  // strings than they do in the packet. Entries "." and ".." are not removed here.
  if (afc_string_count(as_text(reply->payload.data(), reply->payload.size())) >
      kMaxAfcListingNames) {
    return unexpected("AFC folder listing has too many names");
  }
  return afc_strings(reply->payload);
}

Result<AfcDeviceInfo> afc_device_info(AfcClient& client, Deadline deadline) {
  auto reply = request(client, AfcOperation::kGetDevInfo, {}, deadline);
  if (!reply) return fail(std::move(reply).error());
  auto pieces = afc_strings(reply->payload);
  std::map<std::string, std::string> values;
  // The reply alternates keys and values. A last key without a value is ignored, and a repeated
  // key keeps its last value.
  for (size_t i = 0; i + 1 < pieces.size(); i += 2) values[pieces[i]] = pieces[i + 1];
  auto number = [&](const char* key) -> std::optional<uint64_t> {
    auto it = values.find(key);
    return it == values.end() ? std::nullopt : afc_number(it->second);
  };
  auto model = values.find("Model");
  auto total = number("FSTotalBytes");
  auto free = number("FSFreeBytes");
  auto block = number("FSBlockSize");
  // A number that cannot be parsed counts as missing, just like an absent key.
  if (model == values.end() || !total || !free || !block) {
    return afc_error(AfcErrorCode::kMissingAttribute);
  }
  return AfcDeviceInfo{model->second, *total, *free, *block};
}

Result<AfcFileInfo> afc_file_info(AfcClient& client, std::string_view path, Deadline deadline) {
  auto reply =
      request(client, AfcOperation::kGetFileInfo, Bytes(path.begin(), path.end()), deadline);
  if (!reply) return fail(std::move(reply).error());
  auto pieces = afc_strings(reply->payload);
  std::map<std::string, std::string> values;
  for (size_t i = 0; i + 1 < pieces.size(); i += 2) values[pieces[i]] = pieces[i + 1];
  auto number = [&](const char* key) -> std::optional<uint64_t> {
    auto it = values.find(key);
    return it == values.end() ? std::nullopt : afc_number(it->second);
  };
  auto size = number("st_size");
  auto kind = values.find("st_ifmt");
  // Size and kind are required, while a missing or unreadable time becomes 0 below.
  if (!size || kind == values.end()) return afc_error(AfcErrorCode::kMissingAttribute);
  AfcFileInfo info;
  info.size = *size;
  // Other kinds, such as symbolic links, leave both flags false.
  info.is_folder = kind->second == "S_IFDIR";
  info.is_file = kind->second == "S_IFREG";
  info.modified_ns = number("st_mtime").value_or(0);
  info.created_ns = number("st_birthtime").value_or(0);
  return info;
}

Result<uint64_t> afc_open_for_reading(AfcClient& client, std::string_view path, Deadline deadline) {
  constexpr uint64_t kReadOnly = 1;
  Bytes header;
  // The mode comes first as 8 bytes, then the path without a final NUL.
  put_le64(header, kReadOnly);
  header.insert(header.end(), path.begin(), path.end());
  auto reply = request(client, AfcOperation::kFileOpen, std::move(header), deadline);
  if (!reply) return fail(std::move(reply).error());
  // A plain success status is refused too, since it brings no handle. The handle returned is to be
  // given back with afc_close.
  if (reply->header.operation != static_cast<uint64_t>(AfcOperation::kFileOpenResult) ||
      reply->header_payload.size() < 8) {
    return unexpected("AFC open reply carries no file handle");
  }
  return get_le64(reply->header_payload.data());
}

Result<Bytes> afc_read(AfcClient& client, uint64_t handle, uint64_t count, Deadline deadline) {
  // A larger request is cut down without an error, so a result shorter than asked for does not
  // mean the end of the file. Callers read on until they get an empty result.
  count = std::min(count, kMaxAfcRead);
  Bytes header;
  put_le64(header, handle);
  put_le64(header, count);
  auto reply = request(client, AfcOperation::kFileRead, std::move(header), deadline);
  if (!reply) return fail(std::move(reply).error());
  // A success status without data is the end of the file.
  if (reply->header.operation == static_cast<uint64_t>(AfcOperation::kStatus)) return Bytes{};
  // Callers can rely on never getting more bytes than they asked for, for instance when filling a
  // fixed buffer.
  if (reply->payload.size() > count) return unexpected("AFC read gave more than was asked for");
  return std::move(reply->payload);
}

Result<void> afc_close(AfcClient& client, uint64_t handle, Deadline deadline) {
  Bytes header;
  put_le64(header, handle);
  // Any reply that is not an error counts as closed.
  auto reply = request(client, AfcOperation::kFileClose, std::move(header), deadline);
  if (!reply) return fail(std::move(reply).error());
  return {};
}

// For filtering a folder listing, so that a walk through folders does not enter the same folder
// again or climb to its parent.
bool not_dot_entry(std::string_view name) { return name != "." && name != ".."; }

}  // namespace hv::device_link
