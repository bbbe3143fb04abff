#include "platform/host/host_shares.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/host/host_secrets.h"
#include "util/win_error.h"

namespace hv::platform {
namespace {

// GVfs reports what the SMB client says as a general failure ending in the system's text;
// the Windows code comes from that text, or from the GIO code where there is one.
TEST(HostShares, WindowsCodesOfMountFailures) {
  struct Case {
    int code;
    std::string message;
    bool login_given;
    uint32_t expected;
  };
  auto smb = [](int err) {
    return std::string("Failed to mount Windows share: ") + g_strerror(err);
  };
  const Case cases[] = {
      {G_IO_ERROR_FAILED, smb(ENOENT), false, win::kBadNetName},
      {G_IO_ERROR_FAILED, smb(ECONNREFUSED), false, win::kBadNetPath},
      {G_IO_ERROR_FAILED, smb(EINVAL), true, win::kBadNetPath},
      {G_IO_ERROR_FAILED, smb(EHOSTUNREACH), false, win::kHostUnreachable},
      {G_IO_ERROR_FAILED, smb(ENETUNREACH), false, win::kNetworkUnreachable},
      {G_IO_ERROR_FAILED, smb(ETIMEDOUT), false, win::kSemTimeout},
      {G_IO_ERROR_FAILED, smb(ECONNABORTED), false, win::kNetNameDeleted},
      {G_IO_ERROR_FAILED, smb(EACCES), true, win::kLogonFailure},
      {G_IO_ERROR_FAILED, smb(EACCES), false, win::kNotAuthenticated},
      {G_IO_ERROR_FAILED, smb(EIO), false, win::kUnexpNetErr},
      {G_IO_ERROR_FAILED, "Something else", false, win::kUnexpNetErr},
      // The login was asked for a second time and declined.
      {G_IO_ERROR_FAILED_HANDLED, "Password dialog cancelled", true, win::kLogonFailure},
      {G_IO_ERROR_FAILED_HANDLED, "Password dialog cancelled", false, win::kNotAuthenticated},
      {G_IO_ERROR_PERMISSION_DENIED, "", true, win::kLogonFailure},
      {G_IO_ERROR_ALREADY_MOUNTED, "Location is already mounted", false, 0},
      {G_IO_ERROR_NOT_FOUND, "", false, win::kBadNetName},
      {G_IO_ERROR_HOST_NOT_FOUND, "", false, win::kBadNetPath},
      {G_IO_ERROR_CONNECTION_REFUSED, "", false, win::kBadNetPath},
      {G_IO_ERROR_TIMED_OUT, "", false, win::kSemTimeout},
      {G_IO_ERROR_NOT_SUPPORTED, "Operation not supported", false, win::kNotSupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    GError* error = g_error_new_literal(G_IO_ERROR, c.code, c.message.c_str());
    EXPECT_EQ(windows_code_for_mount_error(*error, c.login_given), c.expected);
    g_error_free(error);
  }
  GError* other = g_error_new_literal(G_FILE_ERROR, G_FILE_ERROR_NOENT, "");
  EXPECT_EQ(windows_code_for_mount_error(*other, false), win::kUnexpNetErr);
  g_error_free(other);
}

// Where no Secret Service answers, a login is not kept and none is found; the caller goes on.
TEST(HostSecrets, WithoutASecretServiceNothingIsKeptOrFound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a process of its own, whose session bus is nowhere.
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/hv-no-bus", 1);
        bool stored = store_share_login("nas", "ann", "secret");
        bool found = find_share_login("nas").has_value();
        std::exit(!stored && !found ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace hv::platform
