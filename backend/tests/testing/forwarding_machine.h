// A machine that answers every call from another one. Tests derive from it and override only
// the calls they watch, gate or break, so a call added to Machine reaches the inner machine
// in every such test without each wrapper having to learn of it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine.h"

namespace hv::testing {

// A copy a backup makes on drive E:, which it makes new under its partial name (the wrappers'
// folders make no unnamed files); not the place check's test file.
inline bool copy_on_e(std::string_view path) {
  // Both ends must match, and case counts: "E:\Backup\a.jpg.holvanta-copy" passes, while the same
  // path on "D:" or "e:", or the finished "E:\Backup\a.jpg", does not.
  return path.starts_with("E:") && path.ends_with(".holvanta-copy");
}

// Only calls made on the wrapper itself can be watched. Calls the inner machine makes on itself
// while it answers stay there, past the overrides of a derived test class. A virtual added to
// Machine needs its forward here: without one, a pure virtual leaves the derived classes abstract,
// and one with a body runs that body on the wrapper instead of asking the inner machine.
class ForwardingMachine : public platform::Machine {
 public:
  // Keeps a reference and owns nothing, so the inner machine must outlive the wrapper.
  explicit ForwardingMachine(platform::Machine& inner) : inner_(inner) {}

  template <class T>
  using R = platform::OsResult<T>;

  R<std::vector<platform::FileInfo>> list_dir(std::string_view p, bool stored) override {
    return inner_.list_dir(p, stored);
  }
  R<platform::FileInfo> metadata(std::string_view p, bool follow) override {
    return inner_.metadata(p, follow);
  }
  // The File handed back is the inner machine's own, so later calls on it do not come through the
  // wrapper. A test that watches or breaks the reading itself has to override this and return a
  // File of its own around the inner one.
  R<std::unique_ptr<platform::File>> open_read(std::string_view p) override {
    return inner_.open_read(p);
  }
  // Forwarded apart from create_file: a test that overrides only one of the two still lets files
  // made through the other go straight to the inner machine.
  R<std::unique_ptr<platform::File>> create_new_file(std::string_view p) override {
    return inner_.create_new_file(p);
  }
  R<std::unique_ptr<platform::File>> create_file(std::string_view p) override {
    return inner_.create_file(p);
  }
  // Watching this does not catch rename_new or link_new, which have forwards of their own below. A
  // test that must see a file take its final name overrides whichever of them the tested code
  // uses.
  R<void> rename(std::string_view from, std::string_view to, bool replace) override {
    return inner_.rename(from, to, replace);
  }
  R<void> remove_file(std::string_view p) override { return inner_.remove_file(p); }
  R<void> remove_dir(std::string_view p) override { return inner_.remove_dir(p); }
  // Arrives here as one call for the whole tree. The wrapper's remove_file and remove_dir are not
  // called for what lies below `p`.
  R<void> remove_tree(std::string_view p) override { return inner_.remove_tree(p); }
  // No default argument is declared here, and C++ takes defaults from the static type of the
  // object. Code that holds the wrapper by its own type must therefore pass `bits`; an empty
  // optional stays empty on its way to the inner machine.
  R<void> create_dir(std::string_view p, std::optional<uint32_t> bits) override {
    return inner_.create_dir(p, bits);
  }
  R<void> create_dirs(std::string_view p, const platform::FolderModes& modes) override {
    return inner_.create_dirs(p, modes);
  }
  R<void> set_last_write(std::string_view p, uint64_t t) override {
    return inner_.set_last_write(p, t);
  }
  R<void> set_permissions(std::string_view p, uint32_t bits) override {
    return inner_.set_permissions(p, bits);
  }
  R<uint32_t> get_attributes(std::string_view p) override { return inner_.get_attributes(p); }
  R<void> set_attributes(std::string_view p, uint32_t a) override {
    return inner_.set_attributes(p, a);
  }
  R<void> flush(std::string_view p) override { return inner_.flush(p); }
  R<void> flush_volume(std::string_view p) override { return inner_.flush_volume(p); }
  bool volume_shared(std::string_view p) override { return inner_.volume_shared(p); }
  // The fence is set on the inner machine, so it can only judge calls that are forwarded there. An
  // override that answers by itself is not checked against it.
  R<std::unique_ptr<platform::Fence>> fence(std::string_view folder) override {
    return inner_.fence(folder);
  }
  R<std::unique_ptr<platform::FileLock>> lock_file(std::string_view p) override {
    return inner_.lock_file(p);
  }
  R<HeldLock> lock_held(std::string_view p) override { return inner_.lock_held(p); }
  R<void> rename_new(std::string_view from, std::string_view to) override {
    return inner_.rename_new(from, to);
  }
  R<void> link_new(std::string_view from, std::string_view to) override {
    return inner_.link_new(from, to);
  }
  bool names_differ_by_case(std::string_view p) override { return inner_.names_differ_by_case(p); }
  bool volume_reachable(std::string_view p) override { return inner_.volume_reachable(p); }
  uint32_t logical_drives() override { return inner_.logical_drives(); }
  platform::DriveType drive_type(std::string_view root) override { return inner_.drive_type(root); }
  R<std::string> volume_label(std::string_view root) override { return inner_.volume_label(root); }
  R<platform::DiskSpace> disk_space(std::string_view p) override { return inner_.disk_space(p); }
  std::optional<std::chrono::milliseconds> volume_limit() override { return inner_.volume_limit(); }
  // Has three answers: true, false and none. An override should keep the empty optional apart from
  // false, as this forward does.
  std::optional<bool> volume_holds_requests(std::string_view p) override {
    return inner_.volume_holds_requests(p);
  }
  std::optional<uint64_t> volume_activity(std::string_view p) override {
    return inner_.volume_activity(p);
  }
  std::vector<ShownRoot> shown_roots() override { return inner_.shown_roots(); }
  std::optional<std::string> env(std::string_view name) override { return inner_.env(name); }
  std::optional<std::string> known_folder(platform::KnownFolder f) override {
    return inner_.known_folder(f);
  }
  // Returns a reference to the inner machine's list, not a copy. An override must refer to
  // something that lives on after the call, such as a member, and not to a local vector.
  const std::vector<std::string>& left_out_folders() override { return inner_.left_out_folders(); }
  std::optional<platform::RegValue> read_registry(std::string_view key,
                                                  std::string_view value) override {
    return inner_.read_registry(key, value);
  }
  std::optional<std::vector<std::string>> running_programs() override {
    return inner_.running_programs();
  }
  // This and the two calls after it ask the same machine about process ids. A test that makes up
  // an id here alone leaves process_running and process_start answering for the inner machine's
  // processes.
  uint32_t process_id() override { return inner_.process_id(); }
  bool process_running(uint32_t pid) override { return inner_.process_running(pid); }
  std::optional<uint64_t> process_start(uint32_t pid) override { return inner_.process_start(pid); }
  std::string machine_id() override { return inner_.machine_id(); }
  std::string boot_id() override { return inner_.boot_id(); }
  std::string apple_service_address() override { return inner_.apple_service_address(); }
  bool apple_driver_present() override { return inner_.apple_driver_present(); }
  uint32_t add_connection(std::string_view root, const std::optional<std::string>& user,
                          const std::optional<std::string>& password) override {
    return inner_.add_connection(root, user, password);
  }
  bool store_credential(std::string_view server, std::string_view user,
                        std::string_view password) override {
    return inner_.store_credential(server, user, password);
  }
  Result<void> eject(char letter) override { return inner_.eject(letter); }
  std::optional<std::string> pick_folder(const std::optional<std::string>& title,
                                         const std::optional<std::string>& start) override {
    return inner_.pick_folder(title, start);
  }
  platform::UpdateServer update_server() override { return inner_.update_server(); }
  void shell_open(std::string_view target) override { inner_.shell_open(target); }
  R<std::string> host_path(std::string_view p) override { return inner_.host_path(p); }
  platform::DeviceResult<std::vector<std::string>> portable_device_ids() override {
    return inner_.portable_device_ids();
  }
  platform::DeviceFacts portable_device_facts(std::string_view id) override {
    return inner_.portable_device_facts(id);
  }
  // As with open_read, the device belongs to the inner machine's world: what is done on it later
  // bypasses the wrapper unless an override wraps it.
  platform::DeviceResult<std::unique_ptr<platform::PortableDevice>> open_portable_device(
      std::string_view id) override {
    return inner_.open_portable_device(id);
  }
  std::vector<std::string> usb_device_ids() override { return inner_.usb_device_ids(); }

 protected:
  // Open to derived classes so that an override can count, wait or fail first and then still pass
  // the call on.
  platform::Machine& inner_;
};

}  // namespace hv::testing
