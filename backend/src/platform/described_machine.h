// A machine read from a JSON description (HOLVANTA_PC): drive letters and network shares
// mapped to host folders, known folders, environment, registry values and injected faults.
// Tests and the browser tests run on one; so can a person trying the program.
#pragma once

#include <nlohmann/json.hpp>

#include "platform/mapped_machine.h"

namespace hv::platform {

class DescribedMachine : public MappedMachine {
 public:
  // `base_dir` is the host folder relative host folders are read from. Host folders of
  // drives and shares are created when missing. A malformed description is a failure.
  static Result<std::unique_ptr<DescribedMachine>> create(const nlohmann::json& description,
                                                          const std::string& base_dir);
  // Reads the description from a host file.
  static Result<std::unique_ptr<DescribedMachine>> from_file(const std::string& host_file);

  uint32_t logical_drives() override;
  DriveType drive_type(std::string_view root) override;
  OsResult<std::string> volume_label(std::string_view root) override;
  std::optional<std::string> env(std::string_view name) override;
  std::optional<std::string> known_folder(KnownFolder folder) override;
  std::optional<RegValue> read_registry(std::string_view key,
                                        std::string_view value_name) override;

  // The whole description, for the keys later parts of the machine read.
  const nlohmann::json& description() const { return description_; }

 protected:
  OsResult<Mount> mount_for(std::string_view root) override;
  std::optional<uint32_t> fault(std::string_view path, std::string_view op) override;

 private:
  struct Volume {
    std::string root;  // "C:\" or "\\server\share"
    Mount mount;
    DriveType type = DriveType::kFixed;
    std::string label;
  };
  struct Fault {
    std::string path, op;
    uint32_t code = 0;
  };

  const Volume* find_volume(std::string_view root) const;

  nlohmann::json description_;
  std::vector<Volume> volumes_;
  std::vector<Fault> faults_;
};

}  // namespace hv::platform
