// A mapped machine for tests that need its files and nothing else: everything that is not a
// file (drives' kinds and labels, the environment, the registry, dialogs, ...) answers as on a
// PC without it. A test gives mount_for and overrides what it watches.
#pragma once

#include "platform/mapped/mapped_machine.h"

namespace hv::testing {

class FilesOnlyMachine : public platform::MappedMachine {
 public:
  uint32_t logical_drives() override { return 0; }
  platform::DriveType drive_type(std::string_view) override { return platform::DriveType::kFixed; }
  platform::OsResult<std::string> volume_label(std::string_view) override { return ""; }
  std::optional<std::string> env(std::string_view) override { return {}; }
  std::optional<std::string> known_folder(platform::KnownFolder) override { return {}; }
  std::optional<platform::RegValue> read_registry(std::string_view, std::string_view) override {
    return {};
  }
  std::optional<std::vector<std::string>> running_programs() override { return {}; }
  uint32_t add_connection(std::string_view, const std::optional<std::string>&,
                          const std::optional<std::string>&) override {
    return 0;
  }
  bool store_credential(std::string_view, std::string_view, std::string_view) override {
    return false;
  }
  Result<void> eject(char) override { return {}; }
  void shell_open(std::string_view) override {}
  std::optional<std::string> pick_folder(const std::optional<std::string>&,
                                         const std::optional<std::string>&) override {
    return {};
  }
};

}  // namespace hv::testing
