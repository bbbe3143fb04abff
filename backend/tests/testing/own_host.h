// The host machine as a test's own world: drives only from the volumes it mounts below
// <dir>/media, their letters kept in <dir>, and no GVfs folder, USB list, iPhone daemon or
// network mount of the machine's. Whatever else the machine has mounted (a stick, a share
// whose server is gone) the test neither lists nor waits on.
#pragma once

#include <string>

#include "platform/host/host_machine.h"

namespace hv::testing {

inline platform::HostOptions own_host_options(const std::string& dir) {
  platform::HostOptions o;
  o.drive_folders = {dir + "/media"};
  o.network_mounts_anywhere = false;
  o.letters_file = dir + "/drive-letters.json";
  o.gvfs_folder = dir + "/gvfs";
  o.usb_devices_folder = dir + "/usb";
  o.usbmuxd_address = "unix:" + dir + "/usbmuxd";
  return o;
}

}  // namespace hv::testing
