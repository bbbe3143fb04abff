#include "platform/host/host_mounts.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

namespace hv::platform {
namespace {

const std::vector<std::string> kDriveFolders = default_drive_folders();

TEST(HostMounts, ReadsTheMountTableWithTheTopMountPerPoint) {
  auto mounts = parse_mountinfo(
      "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "41 27 0:50 / /media/ann/NAS\\040Photos\\134x rw shared:5 - cifs //nas/photos rw\n"
      "60 27 8:17 / /media/ann/STICK rw - vfat /dev/sdb1 rw\n"
      "61 60 8:33 / /media/ann/STICK rw - exfat /dev/sdc1 rw\n"
      "broken line\n");
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].mount_point, "/");
  EXPECT_EQ(mounts[0].device, makedev(254, 0));
  EXPECT_EQ(mounts[1].mount_point, "/media/ann/NAS Photos\\x");
  EXPECT_EQ(mounts[1].fs_type, "cifs");
  EXPECT_EQ(mounts[1].source, "//nas/photos");
  // The stick mounted over the first one is what the folder shows.
  EXPECT_EQ(mounts[2].source, "/dev/sdc1");
  EXPECT_EQ(mounts[2].id, "61");
}

TEST(HostMounts, WhichMountsAreDrivesAndWhichAreOtherVolumesInsideC) {
  struct Case {
    const char* mount_point;
    const char* fs_type;
    const char* root;
    bool block_source;
    bool drive;
    bool other;
  };
  const Case cases[] = {
      {"/home", "ext4", "/", true, false, false},  // a /home partition is part of C:
      {"/boot/efi", "vfat", "/", true, false, false},
      {"/tank/home", "zfs", "/", false, false, false},
      {"/media/ann/STICK", "vfat", "/", true, true, true},
      {"/run/media/ann/Disk", "fuseblk", "/", true, true, true},
      {"/mnt/backup", "ext4", "/", true, true, true},
      {"/mnt/scratch", "tmpfs", "/", false, false, true},       // no disk: not a drive
      {"/mnt/folder", "ext4", "/srv/data", true, false, true},  // a folder bound here
      {"/media/ann/NAS", "cifs", "/", false, true, true},
      {"/srv/share", "nfs4", "/", false, true, true},  // a network mount anywhere
      {"/proc", "proc", "/", false, false, true},
      {"/run/user/1000", "tmpfs", "/", false, false, true},
      {"/home/ann/.cache/doc", "fuse.portal", "/", false, false, true},
      {"/home/ann/Cloud", "fuse.rclone", "/", false, false, true},
      {"/", "ext4", "/", true, false, false},
  };
  for (const auto& c : cases) {
    MountEntry m{"1", 0, c.root, c.mount_point, c.fs_type, "src"};
    EXPECT_EQ(is_drive_mount(m, c.block_source, kDriveFolders), c.drive) << c.mount_point;
    EXPECT_EQ(is_other_volume_mount(m, c.block_source, kDriveFolders), c.other) << c.mount_point;
  }
}

// Bits a driver makes up for every file (exfat-fuse and ntfs-3g show 0777) are not kept bits.
TEST(HostMounts, PermissionBitsKeptByFileSystem) {
  for (const char* fs : {"ext4", "ext2", "btrfs", "xfs", "f2fs", "zfs", "tmpfs", "nfs4", "ecryptfs",
                         "fuse.gocryptfs", "overlay"}) {
    EXPECT_TRUE(keeps_modes_fs(fs)) << fs;
  }
  for (const char* fs : {"vfat", "msdos", "exfat", "fuseblk", "ntfs", "ntfs3", "cifs", "smb3",
                         "fuse.gvfsd-fuse", "fuse", "hfsplus", ""}) {
    EXPECT_FALSE(keeps_modes_fs(fs)) << fs;
  }
}

// Only where the journal commits in order behind a flush of the disk's cache does a copy written
// out before its rename stand on the disk once its name does.
TEST(HostMounts, JournalInOrderByFileSystem) {
  for (const char* fs : {"ext4", "xfs"}) EXPECT_TRUE(journals_in_order_fs(fs)) << fs;
  for (const char* fs : {"btrfs", "ext2", "f2fs", "zfs", "tmpfs", "overlay", "vfat", "exfat",
                         "fuseblk", "nfs4", "cifs", ""}) {
    EXPECT_FALSE(journals_in_order_fs(fs)) << fs;
  }
}

TEST(HostMounts, LetterCaseAndShareNamesByFileSystem) {
  for (const char* fs : {"ext4", "btrfs", "xfs", "tmpfs", "nfs4", "zfs"}) {
    EXPECT_TRUE(is_case_sensitive_fs(fs)) << fs;
  }
  for (const char* fs : {"vfat", "exfat", "ntfs", "ntfs3", "fuseblk", "cifs", "smb3", "hfsplus"}) {
    EXPECT_FALSE(is_case_sensitive_fs(fs)) << fs;
  }
  EXPECT_EQ(share_of_source("//nas/Photos"), "\\\\nas\\Photos");
  EXPECT_EQ(share_of_source("nas:/export/family"), "\\\\nas\\export\\family");
  EXPECT_EQ(share_of_source("/dev/sdb1"), "");
}

}  // namespace
}  // namespace hv::platform
