#include "platform/host/gvfs_names.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace hv::platform
