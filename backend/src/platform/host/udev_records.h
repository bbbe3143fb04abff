// What udev keeps of block devices, read without touching the devices: its database
// (/run/udev/data) and the links it makes under /dev/disk.
#pragma once

#include <string>
#include <string_view>

#include "platform/host/fs_facts.h"

namespace hv::platform {

// The file-system facts in the text of one udev database record ("E:ID_FS_TYPE=vfat" ...),
// with the label and UUID as they are (udev's escapes undone). Only a record in which udev read
// the file system (it holds ID_FS_TYPE) tells anything: then a label or UUID it lacks is one the
// file system does not have. Otherwise every fact is unknown. Pure.
FsFacts parse_udev_record(std::string_view text);

// udev's escape of a byte as \xNN (a blank in a label is \x20) undone. Pure.
std::string unescape_udev(std::string_view raw);

// What udev keeps of the file system on `device` (a block device's path, links resolved): its
// database record, else the names of its links in /dev/disk/by-uuid and /dev/disk/by-label,
// which leave unknown what they do not show. Never reads the device.
FsFacts udev_fs_facts(const std::string& device);

}  // namespace hv::platform
