/*
 * Checks how a typed network address is tidied and split, how connect_share turns the outcome of a
 * connection into a status, message and label, when a login is remembered, and how long a share
 * that failed is left alone. The shares are described in JSON and served by TempPc, so no network
 * is needed. A failure met by connect_share also holds back ensure_share and check_dest, which the
 * later tests follow with a clock moved by hand. connect_share empties the password it is given,
 * so tests set it again before each further call.
 */
#include "places/shares.h"

#include <gtest/gtest.h>

#include "places/place_checks.h"
#include "platform/clock.h"
#include "testing/temp_pc.h"
#include "util/strict_json.h"

namespace hv {
namespace {

using nlohmann::json;
using testing::TempPc;

TEST(Shares, TidySharePath) {
  const std::pair<const char*, const char*> accepted[] = {
      {"nas\\Backups", "\\\\nas\\Backups"},
      {"//nas/Backups", "\\\\nas\\Backups"},
      {"smb://nas/Backups/", "\\\\nas\\Backups"},
      {"SMB://nas/share", "\\\\nas\\share"},
      {"file:///nas/share", "\\\\nas\\share"},
      {"smb://file://nas/share", "\\\\nas\\share"},
      {"  \"\"\\\\nas\\Backups\"  ", "\\\\nas\\Backups"},
      {"\\\\ nas \\  Backups \\ Family\\", "\\\\nas\\Backups\\Family"},
      {"\\\\nas\\Backups\\Family\\", "\\\\nas\\Backups\\Family"},
  };
  for (const auto& [typed, tidied] : accepted) EXPECT_EQ(tidy_share_path(typed), tidied) << typed;
  // Refused are a drive path, a server without a share, a ".." part and input with nothing left
  // after tidying. The last one has the two prefixes the other way round, and they are taken off
  // in one order only.
  for (const char* typed :
       {"C:\\Backups", "\\\\nas", "\\\\nas\\..\\x", "", "   ", "\"\"", "file://smb://nas/share"}) {
    EXPECT_EQ(tidy_share_path(typed), std::nullopt) << typed;
  }
}

TEST(Shares, SplitShare) {
  // Folders below the share are left out of the root: \\nas\Backups\Family\2024 belongs to
  // \\nas\Backups.
  auto s = split_share("\\\\nas\\Backups\\Family\\2024");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->root, "\\\\nas\\Backups");
  EXPECT_EQ(s->server, "nas");
  // Extra backslashes fold into the usual form, so differently typed paths give the same root.
  EXPECT_EQ(split_share("\\\\\\nas\\\\Backups")->root, "\\\\nas\\Backups");
  // The forward-slash form that tidy_share_path accepts is refused here, so typed text has to be
  // tidied before it is split.
  for (const char* path : {"E:\\Backups", "\\\\nas", "\\\\nas\\", "\\", "//nas/Backups"}) {
    EXPECT_FALSE(split_share(path)) << path;
  }
}

// Spelled out again in share_pc's login, and its first characters in the search through the
// replies below, so all three have to change together.
constexpr const char* kPassword = "Zq81-hunter2";

// One share for each kind of outcome: with a login, open to anybody, two that answer a connection
// with a set code, one that cannot be written to and one that is away. The text is a raw string,
// so the doubled backslashes are JSON's escapes and "\\\\nas" is read as \\nas.
json share_pc() {
  return json::parse(R"({"shares": [
      {"root": "\\\\nas\\Backups", "host": "nas/Backups",
       "logins": [{"user": "ann", "password": "Zq81-hunter2"}]},
      {"root": "\\\\nas\\Open", "host": "nas/Open"},
      {"root": "\\\\busy\\Share", "host": "busy", "connect_code": 1219},
      {"root": "\\\\odd\\Share", "host": "odd", "connect_code": 1234},
      {"root": "\\\\ro\\Share", "host": "ro", "read_only": true},
      {"root": "\\\\off\\Share", "host": "off", "present": false}]})");
}

TEST(Shares, ConnectShareStatuses) {
  struct Case {
    const char* path;
    const char* user;
    const char* password;
    const char* status;
    const char* message;
    const char* reply_path;
    const char* label;
  };
  // Code 1219 gives two results: with no user name typed the existing connection to busy is used
  // and the status is "ok", while "bob" gets "in_use". Code 1234 has no text of its own, so its
  // number is shown. A user name of spaces counts as none, hence "need_login" even with a
  // password. The label is the last folder and the server, "2024 on nas", and is empty unless the
  // connection worked; a bad address comes back exactly as typed.
  const Case cases[] = {
      {"nas/Open/Family/2024", "", kPassword, "ok", "Connected to nas.",
       "\\\\nas\\Open\\Family\\2024", "2024 on nas"},
      {"\\\\nas\\Backups", " ann ", kPassword, "ok", "Connected to nas.", "\\\\nas\\Backups",
       "Backups on nas"},
      {"\\\\busy\\Share", "", "", "ok", "Connected to busy.", "\\\\busy\\Share", "Share on busy"},
      {"\\\\busy\\Share", "bob", kPassword, "in_use",
       "This PC is already connected to busy with a different user name. Restart the PC, then "
       "try again.",
       "\\\\busy\\Share", ""},
      {"\\\\nas\\Backups", "ann", "wrong", "wrong_login",
       "That user name or password did not work for nas. Check them and try again.",
       "\\\\nas\\Backups", ""},
      {"\\\\nas\\Backups", " ", kPassword, "need_login",
       "nas wants a user name and password. Type the ones for the NAS or PC (not your Microsoft "
       "account, unless it is another Windows PC).",
       "\\\\nas\\Backups", ""},
      {"\\\\off\\Share\\x", "", "", "not_found",
       "Could not find \\\\off\\Share. Check the name of the NAS or PC and of the shared folder, "
       "and that it is turned on and on the same network as this PC.",
       "\\\\off\\Share\\x", ""},
      {"\\\\nas\\Photos", "ann", kPassword, "no_share",
       "Found nas, but it has no shared folder called \"Photos\". Check the name of the shared "
       "folder.",
       "\\\\nas\\Photos", ""},
      {"\\\\odd\\Share", "", "", "error",
       "Windows could not connect to \\\\odd\\Share (error 1234).", "\\\\odd\\Share", ""},
      {"\\\\ro\\Share\\New", "", "", "read_only",
       "Connected to ro, but could not make the folder \\\\ro\\Share\\New there. Check that this "
       "user is allowed to save files on it.",
       "\\\\ro\\Share\\New", ""},
      {"\\\\ro\\Share", "", "", "read_only",
       "Connected to ro, but this user is not allowed to save files in \\\\ro\\Share.",
       "\\\\ro\\Share", ""},
      {" C:\\Backups", "ann", kPassword, "bad_address",
       "Type the address like \\\\NAS\\Backups: two backslashes, the name of the NAS or PC, a "
       "backslash, then the shared folder.",
       " C:\\Backups", ""},
  };
  for (const auto& c : cases) {
    // A new PC for each row, so no connection or folder made by one row helps the next.
    TempPc pc(share_pc());
    // A copy, because connect_share takes the string itself and wipes it, whatever the outcome.
    std::string password = c.password;
    ShareReply r = connect_share(c.path, c.user, password, false);
    SCOPED_TRACE(c.path + std::string(" as ") + c.user);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.path, c.reply_path);
    EXPECT_EQ(r.label, c.label);
    EXPECT_EQ(r.ok, r.status == "ok");
    EXPECT_TRUE(password.empty());
    // The reply is searched in the form it is sent in, so the password would show in any of its
    // fields.
    EXPECT_EQ(dump_compact(to_json(r)).find("Zq81"), std::string::npos);
    // None of these calls asks for the login to be remembered, so nothing may be stored even where
    // it worked.
    EXPECT_TRUE(pc.machine().credentials().empty());
  }
}

TEST(Shares, OnAMachineStandingForLinuxNoReplyNamesWindows) {
  json description = share_pc();
  description["system"] = "linux";
  TempPc pc(description);
  const std::pair<const char*, std::string> cases[] = {
      {"\\\\nas\\Backups", share_needs_login_text(SystemKind::kLinux, "nas")},
      {"\\\\odd\\Share", "Could not connect to smb://odd/Share (error 1234)."},
  };
  for (const auto& [path, message] : cases) {
    std::string password;
    EXPECT_EQ(connect_share(path, "", password, false).message, message) << path;
  }
}

TEST(Shares, ConnectShareMakesTheFolderAndLeavesNoTestFile) {
  TempPc pc(share_pc());
  std::string password;
  auto r = connect_share("\\\\nas\\Open\\Family\\2024", "", password, false);
  ASSERT_TRUE(r.ok);
  // Compares the whole text, which also fixes the order of the fields and shows that no others are
  // sent.
  EXPECT_EQ(dump_compact(to_json(r)),
            R"({"ok":true,"status":"ok","message":"Connected to nas.",)"
            R"("path":"\\\\nas\\Open\\Family\\2024","label":"2024 on nas"})");
  EXPECT_TRUE(pc.exists("\\\\nas\\Open\\Family\\2024"));
  // Whether the folder can be written to is tried with a real file, which must be gone again
  // afterwards.
  EXPECT_FALSE(pc.exists("\\\\nas\\Open\\Family\\2024\\.holvanta-write-test"));
}

TEST(Shares, RememberStoresTheLoginOnlyWithAUserName) {
  {
    TempPc pc(share_pc());
    std::string password = kPassword;
    // A password without a user name is no login, so nothing is stored although remembering was
    // asked for.
    ASSERT_TRUE(connect_share("\\\\nas\\Open", "", password, true).ok);
    EXPECT_TRUE(pc.machine().credentials().empty());
  }
  TempPc pc(share_pc());
  // An empty password with a user name is a login all the same, and is stored as it is; the name
  // is stored without its outer spaces.
  std::string password = "";
  ASSERT_TRUE(connect_share("\\\\nas\\Open", " bob ", password, true).ok);
  auto stored = pc.machine().credentials();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].server, "nas");
  EXPECT_EQ(stored[0].user, "bob");
  EXPECT_EQ(stored[0].password, "");

  password = kPassword;
  ASSERT_TRUE(connect_share("nas\\Backups", "ann", password, true).ok);
  stored = pc.machine().credentials();
  ASSERT_EQ(stored.size(), 1u);  // one login per server
  EXPECT_EQ(stored[0].user, "ann");
  EXPECT_EQ(stored[0].password, kPassword);
  EXPECT_TRUE(password.empty());

  // A read-only answer never keeps the login.
  TempPc other(share_pc());
  password = kPassword;
  EXPECT_EQ(connect_share("\\\\ro\\Share", "ann", password, true).status, "read_only");
  EXPECT_TRUE(other.machine().credentials().empty());
}

TEST(Shares, RememberWithoutAKeyringSaysTheLoginWasNotKept) {
  json described = share_pc();
  // With no keyring the connection itself still counts as made, so `ok` stays true and only the
  // message tells that the login was not kept.
  described["keyring"] = false;
  TempPc pc(described);
  std::string password = kPassword;
  ShareReply r = connect_share("\\\\nas\\Backups", "ann", password, true);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message,
            "Connected to nas. The login could not be remembered on this PC (no keyring runs "
            "here), so backups cannot log in on their own.");
  EXPECT_TRUE(pc.machine().credentials().empty());

  password = kPassword;  // not asked to remember: nothing to say
  EXPECT_EQ(connect_share("\\\\nas\\Backups", "ann", password, false).message, "Connected to nas.");
}

TEST(Shares, FailedShareIsLeftAloneFor120Seconds) {
  platform::ManualClock clock;
  platform::ScopedClock installed(clock);
  TempPc pc(json::parse(R"({"shares": [{"root": "\\\\vault\\Family", "host": "vault",
      "logins": [{"user": "ann", "password": "right"}]}]})"));
  std::string password = "wrong";
  ASSERT_EQ(connect_share("\\\\vault\\Family", "ann", password, false).status, "wrong_login");

  // From now on Windows holds a login that works, so any attempt would succeed.
  pc.machine().store_credential("vault", "ann", "right");
  EXPECT_FALSE(ensure_share("\\\\VAULT\\family\\Backups"));  // one entry whatever the case
  // One millisecond short of the limit the share is still left alone, and check_dest answers as
  // for a place that is away. One more makes exactly 120,000 and it is tried again, so the calls
  // turned away in between have not started the wait afresh.
  clock.advance_ms(119'999);
  EXPECT_EQ(check_dest("\\\\vault\\Family"), DestSpace{});
  clock.advance_ms(1);
  EXPECT_TRUE(ensure_share("\\\\vault\\Family"));
  EXPECT_TRUE(check_dest("\\\\vault\\Family").present);
}

TEST(Shares, EnsureShareNotesFailuresAndPassesOtherRoots) {
  platform::ManualClock clock;
  platform::ScopedClock installed(clock);
  TempPc pc(json::parse(R"({"shares": [{"root": "\\\\safe\\Box", "host": "safe",
      "logins": [{"user": "ann", "password": "right"}]}]})"));
  // Paths that are not on a share need no connection, so the answer is yes at once.
  EXPECT_TRUE(ensure_share("E:\\"));
  EXPECT_TRUE(ensure_share("C:\\Users\\Ann\\OneDrive"));
  EXPECT_FALSE(ensure_share("\\\\safe\\Box"));  // needs a login Windows does not have
  pc.machine().store_credential("safe", "ann", "right");
  // The login would work now, but the failure just noted by ensure_share itself still holds the
  // share back.
  EXPECT_FALSE(ensure_share("\\\\safe\\Box"));
  clock.advance_ms(120'000);
  EXPECT_TRUE(ensure_share("\\\\safe\\Box"));

  // A success clears the memory at once.
  ShareAttempts attempts;
  // The second argument tells whether the attempt failed: true starts the wait, false ends it.
  // Both work whatever the case of the path.
  attempts.note("\\\\x\\y", true);
  EXPECT_TRUE(attempts.backing_off("\\\\X\\Y"));
  attempts.note("\\\\x\\Y", false);
  EXPECT_FALSE(attempts.backing_off("\\\\x\\y"));
}

}  // namespace
}  // namespace hv
