// This Linux PC as a Windows machine: C: is "/"; each other volume mounted under /media,
// /run/media or /mnt keeps a letter of its own from D:, remembered by the volume's identity.
// A share "\\server\share" is the kernel's network mount of it, or else the folder GVfs shows
// it in; connecting one mounts it through GIO, with logins kept in the Secret Service.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "platform/answer_windows.h"
#include "platform/host/device_probes.h"
#include "platform/host/host_iphone.h"
#include "platform/host/host_letters.h"
#include "platform/host/host_shares.h"
#include "platform/host/host_usb.h"
#include "platform/host/host_volumes.h"
#include "platform/host/volume_calls.h"
#include "platform/mapped/mapped_machine.h"
#include "util/bounded_runs.h"

namespace hv::platform {

struct HostOptions {
  // Folders whose mounted volumes become drives.
  std::vector<std::string> drive_folders = default_drive_folders();
  // Whether a network file system mounted anywhere else is a drive too, as a desktop mounts
  // them where its user likes. Off, only the drive folders and GVfs's folder give drives: a
  // test keeps to the volumes it made, whatever else the machine has mounted.
  bool network_mounts_anywhere = true;
  // The file that keeps each volume's letter; empty: "drive letters.json" in the program's data
  // folder.
  std::string letters_file;
  // How long the mount table read last serves before it is read again.
  std::chrono::milliseconds table_max_age{1000};
  // How long a look at a volume (opening its root, reading its room) is waited for; a volume
  // that does not answer in that time is taken as not answering (121).
  std::chrono::milliseconds volume_limit{kVolumeLimitMs};
  // How long a reading of the drives waits for what only a volume's device can tell (its label,
  // UUID and type where udev keeps none): a device answers that in milliseconds, and start-up
  // and the drive list wait for it, so a device that hangs holds them this long at most.
  std::chrono::milliseconds probe_limit{kDeviceProbeLimitMs};
  // Where the USB devices are listed (sysfs).
  std::string usb_devices_folder = std::string(kSysfsUsbDevices);
  // Where GVfs shows the shares it mounts.
  std::string gvfs_folder = default_gvfs_folder();
  // The port shares are reached at; 0: the standard one.
  uint16_t smb_port = 0;
  // How long a share GVfs has just mounted may take to show in its FUSE folder.
  std::chrono::milliseconds gvfs_show_limit{5000};
  // Where the usbmuxd daemon listens, which reaches the iPhones plugged in: "unix:" and its
  // socket, or an address on TCP.
  std::string usbmuxd_address = "unix:/var/run/usbmuxd";
  // How long each request to the daemon or an iPhone may take.
  std::chrono::milliseconds iphone_step_limit{20'000};
};

class HostMachine : public MappedMachine {
 public:
  explicit HostMachine(HostOptions options = {});

  SystemKind system() override { return SystemKind::kLinux; }
  uint32_t logical_drives() override;
  DriveType drive_type(std::string_view root) override;
  OsResult<std::string> volume_label(std::string_view root) override;
  // The identity its letter is remembered by; nothing for a share, or while the volume's device
  // has not told it.
  std::optional<std::string> volume_identity(std::string_view path) override;
  // Taken up when the mounts are next read.
  void keep_letter(const std::optional<std::string>& identity) override;
  std::optional<std::string> env(std::string_view name) override;
  std::optional<std::string> known_folder(KnownFolder folder) override;
  const std::vector<std::string>& left_out_folders() override;
  std::optional<RegValue> read_registry(std::string_view key, std::string_view value_name) override;
  std::optional<std::vector<std::string>> running_programs() override;
  // The Linux daemon's socket when it runs, so an iPhone plugged into this PC is reached.
  std::string apple_service_address() override;
  bool apple_driver_present() override;
  // A share already mounted (by the kernel or GVfs) is used as it is; any other is mounted
  // through GIO with the login given or, without one, the one kept for its server, else as a
  // guest. Blocks until the server answers.
  uint32_t add_connection(std::string_view share_root, const std::optional<std::string>& user,
                          const std::optional<std::string>& password) override;
  // Keeps the login in the Secret Service; nothing is kept where none runs.
  bool store_credential(std::string_view server, std::string_view user,
                        std::string_view password) override;
  // Through udisks: see udisks_eject. A volume that is no block device is left alone. The handle
  // on the drive's root is let go once it is ejected, and kept when the eject fails.
  Result<void> eject(char letter) override;
  void shell_open(std::string_view target) override;
  // C: as "/", each lettered volume as its mount point, a letter whose volume has gone as the
  // mount point last seen for it while the program runs, and any other letter ("*") as
  // /media/<user>, where the desktop mounts a stick. Shares take the rule's smb:// form.
  std::vector<ShownRoot> shown_roots() override;
  std::optional<std::chrono::milliseconds> volume_limit() override { return calls_.limit(); }
  // Read on a thread of its own, waited for no longer than the time limit (VolumeCalls): a
  // volume that does not answer gives 121, and callers meanwhile share the one reading in
  // flight.
  OsResult<DiskSpace> disk_space(std::string_view path) override;
  // False, after the time limit at most, for a volume that does not answer.
  bool volume_reachable(std::string_view path) override;
  // The counters of the block device under the volume, from sysfs: a FUSE volume's by the device
  // its driver serves; nothing for a share or a volume on no block device.
  std::optional<uint64_t> volume_activity(std::string_view path) override;
  std::optional<bool> volume_holds_requests(std::string_view path) override;
  std::optional<std::string> pick_folder(const std::optional<std::string>& title,
                                         const std::optional<std::string>& start) override;
  // Phones sharing their files over MTP, then the iPhones the usbmuxd daemon lists, and the USB
  // devices, as the system lists them.
  DeviceResult<std::vector<std::string>> portable_device_ids() override;
  DeviceFacts portable_device_facts(std::string_view id) override;
  DeviceResult<std::unique_ptr<PortableDevice>> open_portable_device(std::string_view id) override;
  std::vector<std::string> usb_device_ids() override;

  // The Windows path of a host path ("/home/ann" is "C:\home\ann"; a folder in a mounted
  // share is below "\\server\share").
  std::string windows_path(std::string_view host);

 protected:
  OsResult<Mount> mount_for(std::string_view root) override;
  bool is_other_volume(const std::string& host) override;
  void refresh_mounts() override { table(true); }
  // Bounded by the time limit: 121 for a volume that does not answer.
  OsResult<OpenRoot> open_root(const Mount& mount) override;
  OsResult<struct stat> look_at(int dir, const Mount& mount) override;

 private:
  IphoneLink iphone_link() const;
  // Whether the usbmuxd daemon's socket is there (an address on TCP always counts).
  bool usbmuxd_present() const;

  // The mounts and drives as read at one moment.
  struct Table {
    std::vector<MountEntry> mounts;  // every mount, by mount point
    std::vector<HostVolume> drives;  // lettered volumes and network mounts, by mount point
    HostVolume system;               // C:, the volume mounted at "/"
    std::optional<dev_t> gvfs;       // the device of GVfs's FUSE folder, when it is mounted
  };
  // The table, read again when older than its age limit (or when `fresh`). The mounts are read
  // without mu_ held; while another caller reads them, the table at hand serves unless `fresh`.
  std::shared_ptr<const Table> table(bool fresh = false);
  // The mounts and drives without their letters; nothing when the mount table cannot be read.
  // `seen`: the facts read of each mount instance before, replaced by those of the mounts now.
  // Takes mu_ only for a moment.
  std::shared_ptr<Table> read_mounts(std::map<std::string, HostVolume>& seen);
  // The volumes of `mounts`, in their order: from `seen` where settled there, else read anew,
  // their devices probed side by side (waited for up to the probe limit). `seen` as above.
  std::vector<HostVolume> read_volumes(const std::vector<const MountEntry*>& mounts,
                                       std::map<std::string, HostVolume>& seen);
  // The letters of the drives in the drive folders, from the letter memory. Called with mu_.
  void give_letters(Table& t);
  // The shares in GVfs's folder (mounted as `device`) as last listed; only the first listing is
  // waited for, within the time limit. Each call lists it anew unless a listing is on its way.
  std::vector<HostVolume> gvfs_shares(dev_t device);
  // The present volume behind "X:\"; C: is "/".
  std::optional<HostVolume> volume(std::string_view root);
  // Whether a share GVfs has just mounted can be reached in its FUSE folder, waiting the time
  // limit for it: that folder learns of a mount a moment after GVfs reports it, and the kernel
  // may still hold the folder's name as missing from a look a moment before.
  bool shown_by_gvfs(std::string_view share_root);
  // The network mount of the share "\\server\share": the kernel's or GVfs's. `fresh`: with the
  // mounts read anew.
  std::optional<HostVolume> share_volume(std::string_view share_root, bool fresh = false);
  // The drive or share that `path` is on.
  std::optional<HostVolume> volume_of(std::string_view path);
  // The stat file of the block device under the volume holding `path`, found by name in the
  // mount table; empty when it has none (a share, a folder of memory).
  std::string device_stat_file(std::string_view path);
  // The name VolumeCalls knows host path `host`'s volume by: the innermost mount point that
  // holds it by name.
  std::string volume_key(const std::string& host);
  // The device counter of the volume VolumeCalls knows by the name `volume`, read without the
  // machine.
  VolumeCalls::Activity activity_of(const std::string& volume);
  // The room at host path `host` on volume `v`, read by its name, bounded by the time limit.
  OsResult<DiskSpace> bounded_space(const HostVolume& v, const std::string& host);

  HostOptions options_;
  VolumeCalls calls_;
  DeviceProbes probes_;
  // GVfs's shares as last listed, kept by the listing's own thread, which may outlive this.
  struct GvfsListing {
    std::mutex mu;
    std::optional<std::vector<HostVolume>> shares;  // none before the first listing ends
  };
  std::shared_ptr<GvfsListing> gvfs_listing_ = std::make_shared<GvfsListing>();
  BoundedRuns<bool> gvfs_lists_;

  std::mutex mu_;  // guards what follows
  std::shared_ptr<const Table> table_;
  std::chrono::steady_clock::time_point table_read_{};  // when the read of table_ began
  std::chrono::steady_clock::time_point read_at_{};     // the age of table_; {}: out of date
  // Reads begun before this give no fresh table (an eject made the drive list out of date).
  std::chrono::steady_clock::time_point stale_before_{};
  int reading_ = 0;  // reads of the mounts on their way
  // By mount instance: facts read once per mount, once settled.
  std::map<std::string, HostVolume> seen_;
  std::optional<LetterMemory> letters_;     // loaded on first use
  std::optional<std::string> kept_letter_;  // the volume whose letter is never taken back
  std::map<char, std::string> last_shown_;  // each letter's mount point as last seen, shown

  std::once_flag left_out_once_;
  std::vector<std::string> left_out_;
};

}  // namespace hv::platform
