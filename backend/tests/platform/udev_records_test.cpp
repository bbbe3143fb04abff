/*
 * Feeds udev database records as text to parse_udev_record and compares the file system type,
 * label and UUID it finds. The type decides the rest: without one, nothing else in the record
 * counts.
 */
#include "platform/host/udev_records.h"

#include <gtest/gtest.h>

namespace hv::platform {
namespace {

TEST(UdevRecords, AFileSystemsFactsAreReadAsUdevReadThem) {
  struct Case {
    const char* what;
    const char* record;
    // No value means unknown, while an empty string means the file system was read and has none.
    std::optional<std::string> type, label, uuid;
  };
  // The encoded label wins over the plain one, where the space became an underscore. Each \x takes
  // exactly two hex digits, so \x5c1 is a backslash followed by 1. An empty type counts as a
  // missing one, so its label is dropped.
  const Case cases[] = {
      {"a labelled FAT stick, its label as the file system keeps it",
       "S:disk/by-uuid/1234-ABCD\nS:disk/by-label/My\\x20Stick\nE:ID_FS_LABEL=My_Stick\n"
       "E:ID_FS_LABEL_ENC=My\\x20Stick\nE:ID_FS_UUID=1234-ABCD\nE:ID_FS_UUID_ENC=1234-ABCD\n"
       "E:ID_FS_VERSION=FAT32\nE:ID_FS_TYPE=vfat\nE:ID_FS_USAGE=filesystem\nG:systemd\n",
       "vfat", "My Stick", "1234-ABCD"},
      {"no label: the file system has none",
       "E:ID_FS_UUID=0f3c\nE:ID_FS_UUID_ENC=0f3c\nE:ID_FS_TYPE=ext4\n", "ext4", "", "0f3c"},
      {"only the safe label, kept as it is", "E:ID_FS_TYPE=exfat\nE:ID_FS_LABEL=Photos_2024\n",
       "exfat", "Photos_2024", ""},
      {"a name with a non-ASCII byte and a backslash",
       "E:ID_FS_TYPE=ntfs\nE:ID_FS_LABEL_ENC=Ann\\xc3\\xa9\\x5c1\n", "ntfs", "Ann\xc3\xa9\\1", ""},
      {"udev did not read the file system: nothing known",
       "S:disk/by-id/usb-Stick\nE:ID_FS_UUID=stale\nE:ID_PART_ENTRY_TYPE=0x83\n", std::nullopt,
       std::nullopt, std::nullopt},
      {"no record at all", "", std::nullopt, std::nullopt, std::nullopt},
      {"no file system found", "E:ID_FS_TYPE=\nE:ID_FS_LABEL=x\n", std::nullopt, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    FsFacts f = parse_udev_record(c.record);
    EXPECT_EQ(f.type, c.type) << c.what;
    EXPECT_EQ(f.label, c.label) << c.what;
    EXPECT_EQ(f.uuid, c.uuid) << c.what;
  }
}

}  // namespace
}  // namespace hv::platform
