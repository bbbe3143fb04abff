// Network shares as backup places: tidying a typed address, connecting a share with or without a
// login, and the process-wide memory of failed attempts that keeps the program off an
// unreachable share for 120 s.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "util/json_record.h"

namespace hv {

// The tidied network path "\\server\share[\folder...]" of a typed address ("nas\Backups",
// "//nas/Backups", "smb://nas/Backups/", quoted or with blanks around its parts); nothing when
// the address cannot be a share (fewer than two parts, a ":" in the server, a ".." part).
std::optional<std::string> tidy_share_path(std::string_view typed);

struct ShareRoot {
  std::string root;    // "\\server\share"
  std::string server;  // "server"
};

// The share root and server of a path starting with "\\"; nothing for any other path or one
// with fewer than two parts after the "\\".
std::optional<ShareRoot> split_share(std::string_view path);

// When connection attempts to each share last failed, on the monotonic clock. Keys are share
// roots lower-cased, so two spellings of one share share an entry. Thread-safe; the lock is
// never held during a connection attempt.
class ShareAttempts {
 public:
  // A failed attempt (re)starts the share's back-off; a successful one ends it.
  void note(std::string_view share_root, bool failed);
  // True while fewer than 120 whole seconds have passed since the share's last failure.
  bool backing_off(std::string_view share_root);

 private:
  std::mutex mu_;
  std::map<std::string, int64_t> failed_at_ms_;
};

// The one memory the whole process shares.
ShareAttempts& share_attempts();

inline constexpr int64_t kShareBackOffSeconds = 120;

// Connects the share for this session without a drive letter; the Windows networking result
// code (0 for success). Blocks as long as the network takes to answer.
uint32_t add_connection(std::string_view share_root, const std::optional<std::string>& user,
                        const std::optional<std::string>& password);

// Records the outcome of an attempt on `share_root` in share_attempts().
void note_share_attempt(std::string_view share_root, bool failed);

// True when a place root can be used as far as the network goes: it is no network path, or its
// share connects with the logins Windows already has, or its root can be read. Answers false
// at once, without trying, within 120 s of a failed attempt on the same share.
bool ensure_share(std::string_view root);

// The answer to the network-folder form. `label` is set only for "ok"; `ok` is true exactly
// then. Never carries the password.
struct ShareReply {
  std::string status;
  std::string message;
  std::string path;
  std::string label;
  bool ok = false;
  bool operator==(const ShareReply&) const = default;
};

// The reply's JSON form puts `ok` first.
template <>
struct JsonFields<ShareReply> {
  static constexpr std::string_view kName = "struct ShareReply";
  static constexpr auto kFields =
      std::make_tuple(field("ok", &ShareReply::ok), field("status", &ShareReply::status),
                      field("message", &ShareReply::message), field("path", &ShareReply::path),
                      field("label", &ShareReply::label));
};

// Tidies the typed address, connects its share (with `user` trimmed and `password` as typed,
// or with Windows' own logins when the user name is blank), makes the folder when missing,
// proves a file can be written there and, when asked and a user name was given, keeps the
// login in the credential store. `password` is wiped (zeroed and emptied) before this returns
// and reaches only the connection and the credential store. Blocks on the network.
ShareReply connect_share(std::string_view path, std::string_view user, std::string& password,
                         bool remember);

}  // namespace hv
