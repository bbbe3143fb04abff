#include "platform/gvfs_names.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "platform/host_shares.h"
#include "util/win_error.h"

namespace hv::platform {
namespace {

TEST(GvfsNames, ShareToFolderAndAddressAndBack) {
  struct Case {
    const char* server;
    const char* share;
    uint16_t port;
    const char* folder;
    const char* uri;
    const char* back;  // server and share read back from the folder's name
  };
  const Case cases[] = {
      {"nas", "Backups", 0, "smb-share:server=nas,share=backups", "smb://nas/Backups/",
       "nas|backups"},
      {"127.0.0.1", "open", 1445, "smb-share:port=1445,server=127.0.0.1,share=open",
       "smb://127.0.0.1:1445/open/", "127.0.0.1|open"},
      // Letter case folded in full (ß is ss); non-ASCII letters stay unescaped, blanks do not.
      {"NAS-Küche", "Lögin Späce", 0, "smb-share:server=nas-küche,share=lögin%20späce",
       "smb://NAS-Küche/Lögin%20Späce/", "nas-küche|lögin späce"},
      {"Keller", "Straße", 0, "smb-share:server=keller,share=strasse", "smb://Keller/Straße/",
       "keller|strasse"},
      // The folder name's own separators and the escape sign are escaped; what GVfs keeps is
      // kept.
      {"nas", "a,b=c%d", 0, "smb-share:server=nas,share=a%2Cb%3Dc%25d", "smb://nas/a,b=c%25d/",
       "nas|a,b=c%d"},
      {"nas", "Tom's (old)+$&*", 0, "smb-share:server=nas,share=tom's%20(old)+$&*",
       "smb://nas/Tom's%20(old)+$&*/", "nas|tom's (old)+$&*"},
      {"nas", "x#y?z", 0, "smb-share:server=nas,share=x%23y%3Fz", "smb://nas/x%23y%3Fz/",
       "nas|x#y?z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.share);
    EXPECT_EQ(gvfs_share_folder(c.server, c.share, c.port), c.folder);
    EXPECT_EQ(smb_uri(c.server, c.share, c.port), c.uri);
    auto back = share_of_gvfs_folder(c.folder);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->server + "|" + back->share, c.back);
  }
}

TEST(GvfsNames, FolderToShare) {
  struct Case {
    const char* folder;
    const char* server;  // nullptr: no share
    const char* share;
  };
  const Case cases[] = {
      {"smb-share:server=nas,share=backups", "nas", "backups"},
      {"smb-share:port=1445,server=127.0.0.1,share=l%C3%B6gin%20sp%C3%A4ce", "127.0.0.1",
       "lögin späce"},
      {"smb-share:server=nas,share=lögin%20späce", "nas", "lögin späce"},
      // Shares mounted in the file manager with a user or a domain in the address.
      {"smb-share:domain=home,server=nas,share=photos,user=ann", "nas", "photos"},
      {"smb-share:server=nas,share=a%2Cb%3Dc%25d", "nas", "a,b=c%d"},
      // Not a share, or not a name GVfs gives.
      {"sftp:host=nas,user=ann", nullptr, nullptr},
      {"smb-server:server=nas", nullptr, nullptr},
      {"smb-share:server=nas", nullptr, nullptr},
      {"smb-share:share=x", nullptr, nullptr},
      {"smb-share:server=nas,share=", nullptr, nullptr},
      {"smb-share:server=nas,share=a%5Cb", nullptr, nullptr},  // a backslash in a name
      {"smb-share:server=nas,share=a%2Fb", nullptr, nullptr},
      {"smb-share:server=nas,share=%FF", nullptr, nullptr},  // no UTF-8 text
      {"smb-share:server=nas,share=%4", nullptr, nullptr},
      {"smb-share:server=nas,share=x=y", nullptr, nullptr},
      {"smb-share", nullptr, nullptr},
      {"other", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto share = share_of_gvfs_folder(c.folder);
    if (!c.server) {
      EXPECT_FALSE(share) << share->server << " " << share->share;
      continue;
    }
    ASSERT_TRUE(share);
    EXPECT_EQ(share->server, c.server);
    EXPECT_EQ(share->share, c.share);
  }
}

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

}  // namespace
}  // namespace hv::platform
