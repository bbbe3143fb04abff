// A machine read from a JSON description (HOLVANTA_PC): drive letters and network shares
// mapped to host folders, known folders, environment, registry values and injected faults.
// Tests and the browser tests run on one; so can a person trying the program.
// A drive or share may say "case_sensitive": true (its folder holds names differing only in
// case, as ext4 does) and a drive "windows_names": true (a drive made for Windows, as exFAT
// is: it keeps the Windows forms of names rather than Linux names), a drive "fat_times": true
// (it keeps times from 1980 to 2107 only, as FAT and exFAT do), a drive or share
// "keeps_modes": false (the permission bits its folder shows are made up, as on FAT, exFAT,
// NTFS and SMB), and a drive "id": its volume's identity, which another volume put at its
// letter does not share.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/described/described_phones.h"
#include "platform/mapped/mapped_machine.h"

namespace hv::platform {

class DescribedMachine : public MappedMachine {
 public:
  // `base_dir` is the host folder relative host folders are read from. Host folders of
  // drives and shares are created when missing. A malformed description is a failure.
  static Result<std::unique_ptr<DescribedMachine>> create(const nlohmann::json& description,
                                                          const std::string& base_dir);
  // Reads the description from a host file. The file is read again when it changes (seen
  // within 50 ms), so a test can plug in or pull out a drive while the program runs; a
  // changed file that does not read keeps the last good description.
  static Result<std::unique_ptr<DescribedMachine>> from_file(const std::string& host_file);

  // The description's "system": "linux" when it stands for this Linux PC; Windows without one.
  SystemKind system() override;
  // On a machine with "system": "linux": each drive's "mount" (a Linux folder), else "/" for C:
  // and /media/<USERNAME>/<label or letter> for another drive; "*" is /media/<USERNAME>. Empty
  // on a Windows machine.
  std::vector<ShownRoot> shown_roots() override;
  uint32_t logical_drives() override;
  DriveType drive_type(std::string_view root) override;
  OsResult<std::string> volume_label(std::string_view root) override;
  // A present drive's "id", as the description gives it; nothing without one.
  std::optional<std::string> volume_identity(std::string_view path) override;
  std::optional<std::string> env(std::string_view name) override;
  std::optional<std::string> known_folder(KnownFolder folder) override;
  std::optional<RegValue> read_registry(std::string_view key, std::string_view value_name) override;
  std::optional<std::vector<std::string>> running_programs() override;
  // The description's "machine_id" and "boot_id" (texts), else this host's, whose processes a
  // described machine's programs are: a test may stand for another machine or a later boot.
  std::string machine_id() override;
  std::string boot_id() override;
  // The description's "apple_service" address (where its fake service listens), else the default.
  std::string apple_service_address() override;
  // The description's "apple_driver" flag, false without one.
  bool apple_driver_present() override;
  uint32_t add_connection(std::string_view share_root, const std::optional<std::string>& user,
                          const std::optional<std::string>& password) override;
  bool store_credential(std::string_view server, std::string_view user,
                        std::string_view password) override;
  // The drive goes away unless the description marks it "stays": true (a file held open).
  Result<void> eject(char letter) override;
  // The description's "updates" ("base", "ca_file", "public_key"): a test's own server, or none
  // without it, so a described machine never reaches the program's own.
  UpdateServer update_server() override;
  // Records the call (see opened()).
  void shell_open(std::string_view target) override;
  // Answers the description's "folder_dialog" (a path, or null for a cancel).
  std::optional<std::string> pick_folder(const std::optional<std::string>& title,
                                         const std::optional<std::string>& start) override;
  // The description's "phones", "usb_devices" and "device_list_error" (described_phones.h).
  DeviceResult<std::vector<std::string>> portable_device_ids() override;
  DeviceFacts portable_device_facts(std::string_view id) override;
  DeviceResult<std::unique_ptr<PortableDevice>> open_portable_device(std::string_view id) override;
  std::vector<std::string> usb_device_ids() override;

  struct Credential {
    std::string server, user, password;
  };
  struct DialogCall {
    std::optional<std::string> title, start;
  };
  // What the program did with the machine, for tests to look at.
  std::vector<Credential> credentials();
  std::vector<DialogCall> dialog_calls();
  std::vector<char> ejected();
  std::vector<std::string> opened();
  // Takes a drive out (false) or puts it back (true), as a person pulling a USB stick would;
  // put back, it is the volume mounted at its host folder then.
  void set_present(char letter, bool present);
  // Puts another volume at a drive's letter, as a different stick plugged in where the drive
  // was: its host folder (made when missing) and its identity; its kind and label stay.
  void replace_volume(char letter, const std::string& host_dir,
                      std::optional<std::string> identity);

  // The whole description, for the keys later parts of the machine read.
  nlohmann::json description();

 protected:
  // Every write to a file it creates is paced to the description's "copy_bytes_per_second"
  // (0 or absent: no pacing), so a copy moves at that speed and a test can watch a job run.
  std::unique_ptr<File> wrap_created(std::unique_ptr<File> file) override;
  OsResult<Mount> mount_for(std::string_view root) override;
  std::optional<uint32_t> fault(std::string_view path, std::string_view op) override;
  // Another described volume's host folder, where a volume is mounted inside a drive.
  bool is_other_volume(const std::string& host) override;

 private:
  struct Login {
    std::string user, password;
  };
  struct Volume {
    std::string root;  // "C:\" or "\\server\share"
    Mount mount;
    DriveType type = DriveType::kFixed;
    std::string label;
    std::optional<std::string> mount_folder;  // drives: the description's "mount"
    std::optional<std::string> identity;      // drives: the description's "id"
    bool stays_on_eject = false;
    uint64_t mount_id = 0;      // with mount.device, the mount its host folder was first seen as
    std::vector<Login> logins;  // shares: empty when anyone may connect
    std::optional<std::string> connected_as;  // shares: the login of this session's connection
    std::optional<uint32_t> connect_code;     // shares: the answer every connection gets
  };
  struct Fault {
    std::string path, op;
    uint32_t code = 0;
    uint64_t after = 0;  // matching calls that still succeed before it strikes
  };

  // The parts of a description, read and checked before they replace the current ones.
  struct Parts {
    nlohmann::json description;
    std::vector<Volume> volumes;
    std::vector<Fault> faults;
    uint64_t copy_rate = 0;
    DescribedPhoneList phones;
  };
  static Result<Parts> read_parts(const nlohmann::json& description, const std::string& base_dir);
  // The identity and age of the description file, to see that it changed.
  struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t mtime_ns = 0;
    int64_t size = 0;
    bool operator==(const FileStamp&) const = default;
  };
  static std::optional<FileStamp> stamp_of(const std::string& host_file);
  // Takes up the description file again when it changed; looks at most every 50 ms.
  void maybe_reload();
  // A text at the description's top level; nothing when absent or not a text.
  std::optional<std::string> described_text(std::string_view key);

  Volume* find_volume(std::string_view root);
  // What the host folder of a volume is seen as now: taken without the lock, since every call
  // of every thread looks.
  struct VolumeLook {
    bool mount_root = false;
    dev_t device = 0;
    uint64_t mount_id = 0;
  };
  static std::optional<VolumeLook> look_at(const std::string& host);
  uint32_t try_login(Volume& share, const std::optional<std::string>& user,
                     const std::optional<std::string>& password);

  std::string file_;  // the description file; empty when made from a JSON value
  // Shared with the files this machine creates, so a new rate reaches copies under way.
  std::shared_ptr<std::atomic<uint64_t>> copy_rate_ = std::make_shared<std::atomic<uint64_t>>(0);

  std::mutex mu_;  // guards what follows and the volumes' changing state
  nlohmann::json description_;
  std::vector<Volume> volumes_;
  std::vector<Fault> faults_;
  std::optional<FileStamp> stamp_;
  std::atomic<int64_t> looked_at_ns_{0};  // steady clock; read without the lock
  std::atomic<bool> has_faults_{false};
  std::vector<Credential> credentials_;
  std::vector<DialogCall> dialog_calls_;
  std::vector<char> ejected_;
  std::vector<std::string> opened_;
  // Declared last: its connections look for a changed description through maybe_reload.
  DescribedPhones phones_{copy_rate_, [this] { maybe_reload(); }};
};

}  // namespace hv::platform
