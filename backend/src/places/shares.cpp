/*
 * Turns a typed network address into a tidy path, connects its share and words the outcome for the
 * user. connect_share runs the steps in order: tidy, split off the share root, connect, make the
 * folder, prove a write, keep the login. The first step that fails decides the reply, except that
 * a login that cannot be kept only adds a sentence. ensure_share checks a place root without
 * passing a login. Both record outcomes in one process-wide ShareAttempts, but ensure_share obeys
 * its back-off while connect_share clears it and tries at once.
 */
#include "places/shares.h"

#include <string.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "places/place_checks.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/volumes.h"
#include "util/system_texts.h"
#include "util/unicode.h"
#include "util/win_error.h"

namespace hv {
namespace {

// Added to "Connected to ..." when "remember" was asked and no credential store kept the login.
constexpr std::string_view kLoginNotKept =
    " The login could not be remembered on this PC (no keyring runs here), so backups cannot "
    "log in on their own.";

bool one_of(uint32_t code, std::initializer_list<uint32_t> codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ascii_ci(text.substr(0, prefix.size()), prefix);
}

// Empty pieces are kept, so callers drop them: "nas\Backups\" gives "nas", "Backups" and "", and
// empty text gives one empty piece.
std::vector<std::string> split_backslashes(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\\', start);
    if (end == std::string_view::npos) end = text.size();
    parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Overwrites a secret's bytes when the scope ends, before its buffer can be given back.
class WipeOnExit {
 public:
  // Holds a reference, so the string must outlive this object: declare the guard after the string
  // it wipes.
  explicit WipeOnExit(std::string& secret) : secret_(secret) {}
  ~WipeOnExit() {
    // explicit_bzero is not optimized away as a plain memset before the buffer is freed could be.
    // It covers the string's current size, so it has to run before clear().
    explicit_bzero(secret_.data(), secret_.size());
    secret_.clear();
  }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& secret_;
};

ShareReply reply(std::string status, std::string message, std::string path) {
  ShareReply r;
  // Read before status is moved from on the next line.
  r.ok = status == "ok";
  r.status = std::move(status);
  r.message = std::move(message);
  r.path = std::move(path);
  return r;
}

// The text after the last backslash.
std::string path_last_part(std::string_view path) {
  size_t slash = path.rfind('\\');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The reply for a connection that failed with `code`.
ShareReply connection_failure(uint32_t code, bool named_user, const ShareRoot& share,
                              const std::string& path) {
  if (code == win::kSessionCredentialConflict) {
    return reply("in_use",
                 "This PC is already connected to " + share.server +
                     " with a different user name. Restart the PC, then try again.",
                 path);
  }
  // Codes for a server or network that could not be reached; a server that answers but lacks the
  // share gets its own reply below.
  if (one_of(code, {win::kRemNotList, win::kBadNetPath, win::kNetNameDeleted, win::kSemTimeout,
                    win::kNoNetOrBadPath, win::kNoNetwork, win::kNetworkUnreachable,
                    win::kHostUnreachable})) {
    return reply("not_found",
                 "Could not find " + platform::path_as_shown(share.root) +
                     ". Check the name of the NAS or PC and of the shared folder, and that it is "
                     "turned on and on the same network as this PC.",
                 path);
  }
  if (code == win::kBadNetName) {
    return reply("no_share",
                 "Found " + share.server + ", but it has no shared folder called \"" +
                     path_last_part(share.root) + "\". Check the name of the shared folder.",
                 path);
  }
  // The same refusals mean different things: with a typed user name the login was wrong, without
  // one the share wants a login.
  if (one_of(code, {win::kAccessDenied, win::kInvalidPassword, win::kNotAuthenticated,
                    win::kLogonFailure, win::kAccountRestriction, win::kPasswordExpired,
                    win::kAccountDisabled, win::kAccountLockedOut})) {
    if (named_user) {
      return reply("wrong_login",
                   "That user name or password did not work for " + share.server +
                       ". Check them and try again.",
                   path);
    }
    return reply("need_login", share_needs_login_text(platform::desktop().system(), share.server),
                 path);
  }
  return reply("error",
               share_connect_failed_text(platform::desktop().system(),
                                         platform::path_as_shown(share.root), code),
               path);
}

}  // namespace

std::optional<std::string> tidy_share_path(std::string_view typed) {
  std::string text = trim_white(typed);
  size_t first = text.find_first_not_of('"');
  // Blanks may also sit inside the quotes, hence the second trim once the quotes are gone.
  text = first == std::string::npos ? std::string() : text.substr(first);
  while (!text.empty() && text.back() == '"') text.pop_back();
  text = trim_white(text);

  std::string_view rest = text;
  if (starts_with_ascii_ci(rest, "smb://")) rest.remove_prefix(6);
  if (starts_with_ascii_ci(rest, "file://")) rest.remove_prefix(7);
  std::string slashed(rest);
  std::replace(slashed.begin(), slashed.end(), '/', '\\');

  std::vector<std::string> parts;
  for (auto& part : split_backslashes(slashed)) {
    std::string trimmed = trim_white(part);
    if (!trimmed.empty()) parts.push_back(std::move(trimmed));
  }
  // The ":" test turns away drive paths such as "C:\Backups", whose first part would otherwise
  // pass as a server name.
  if (parts.size() < 2 || parts[0].find(':') != std::string::npos) return std::nullopt;
  if (std::find(parts.begin(), parts.end(), "..") != parts.end()) return std::nullopt;

  // One backslash here and one before each part make the leading pair: "\" + "\nas" + "\Backups"
  // is "\\nas\Backups".
  std::string out = "\\";
  for (const auto& part : parts) out += "\\" + part;
  return out;
}

std::optional<ShareRoot> split_share(std::string_view path) {
  if (path.size() < 2 || path.substr(0, 2) != "\\\\") return std::nullopt;
  std::vector<std::string> parts;
  for (auto& part : split_backslashes(path.substr(2))) {
    if (!part.empty()) parts.push_back(std::move(part));
  }
  if (parts.size() < 2) return std::nullopt;
  // Parts past the second are left out: "\\nas\Backups\PC" gives root "\\nas\Backups" and server
  // "nas".
  return ShareRoot{"\\\\" + parts[0] + "\\" + parts[1], parts[0]};
}

void ShareAttempts::note(std::string_view share_root, bool failed) {
  std::string key = to_lower(share_root);
  int64_t now = failed ? platform::clock().monotonic_ms() : 0;
  std::lock_guard lock(mu_);
  if (failed) {
    failed_at_ms_[key] = now;
  } else {
    failed_at_ms_.erase(key);
  }
}

bool ShareAttempts::backing_off(std::string_view share_root) {
  std::string key = to_lower(share_root);
  int64_t now = platform::clock().monotonic_ms();
  std::lock_guard lock(mu_);
  auto it = failed_at_ms_.find(key);
  // Whole-second division keeps the share blocked at 119,999 ms and frees it at 120,000 ms.
  return it != failed_at_ms_.end() && (now - it->second) / 1000 < kShareBackOffSeconds;
}

ShareAttempts& share_attempts() {
  static ShareAttempts attempts;
  return attempts;
}

uint32_t add_connection(std::string_view share_root, const std::optional<std::string>& user,
                        const std::optional<std::string>& password) {
  return platform::volumes().add_connection(share_root, user, password);
}

void note_share_attempt(std::string_view share_root, bool failed) {
  share_attempts().note(share_root, failed);
}

bool ensure_share(std::string_view root) {
  auto share = split_share(root);
  if (!share) return true;
  // Skips the connection attempt, which could block on the network, and leaves the recorded
  // failure time alone, so repeated calls do not prolong the back-off.
  if (share_attempts().backing_off(share->root)) return false;
  uint32_t code = add_connection(share->root, std::nullopt, std::nullopt);
  // 1219: this PC already holds a connection to the server under another login, which serves.
  bool reached = code == 0 || code == win::kSessionCredentialConflict ||
                 platform::files().get_attributes(share->root).has_value();
  note_share_attempt(share->root, !reached);
  return reached;
}

ShareReply connect_share(std::string_view path, std::string_view user, std::string& password,
                         bool remember) {
  // Wipes the caller's own string on every return path, yet only at scope end, so the password is
  // still whole when it is stored below.
  WipeOnExit wipe_password(password);
  auto tidied = tidy_share_path(path);
  if (!tidied) {
    return reply("bad_address", std::string(share_address_text(platform::desktop().system())),
                 std::string(path));
  }
  // The dereference always finds a value, since a tidied path starts with "\\" and has at least
  // two non-empty parts.
  ShareRoot share = *split_share(*tidied);
  std::string user_name = trim_white(user);
  bool named_user = !user_name.empty();

  note_share_attempt(share.root, false);
  uint32_t code;
  if (named_user) {
    std::optional<std::string> secret(password);
    // The optional holds a second copy of the password, which needs its own wipe; it ends with
    // this block, right after the attempt.
    WipeOnExit wipe_secret(*secret);
    code = add_connection(share.root, user_name, secret);
  } else {
    code = add_connection(share.root, std::nullopt, std::nullopt);
  }
  // A conflict without a typed user name means a session to the server already exists under some
  // login, so the steps below try it. With a typed name it is a failure, because that login was
  // not the one used.
  if (code != 0 && !(code == win::kSessionCredentialConflict && !named_user)) {
    ShareReply failed = connection_failure(code, named_user, share, *tidied);
    note_share_attempt(share.root, true);
    return failed;
  }

  auto& m = platform::files();
  // From here on failures start no back-off: the share itself was reached, only the folder is at
  // fault.
  if (!m.get_attributes(*tidied) && !m.create_dirs(*tidied)) {
    return reply("read_only",
                 "Connected to " + share.server + ", but could not make the folder " +
                     platform::path_as_shown(*tidied) +
                     " there. Check that this user is allowed to save files on it.",
                 *tidied);
  }
  // A folder that exists or was just made may still refuse files, so only a real write settles it.
  if (!write_test(*tidied)) {
    return reply("read_only",
                 "Connected to " + share.server +
                     ", but this user is not allowed to save files in " +
                     platform::path_as_shown(*tidied) + ".",
                 *tidied);
  }

  // Where the login cannot be kept the user hears so, rather than meet a failed backup later.
  std::string message = "Connected to " + share.server + ".";
  // Reached only after the write test, so a login that cannot save files there is never stored. It
  // is kept per server, not per share.
  if (named_user && remember &&
      !platform::volumes().store_credential(share.server, user_name, password)) {
    message += kLoginNotKept;
  }

  ShareReply ok = reply("ok", message, *tidied);
  // For "\\nas\Backups\PC" the label is "PC on nas".
  ok.label = path_last_part(*tidied) + " on " + share.server;
  return ok;
}

}  // namespace hv
