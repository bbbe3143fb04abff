// A described machine in a fresh temporary folder, installed for the life of the object, so a
// test can stand on a Windows PC of its own in a few lines:
//   TempPc pc;                                   // C: and E: with Ann's folders
//   pc.write("C:\\Users\\Ann\\Documents\\a.txt", "hello");
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/described/described_machine.h"

namespace hv::testing {

class TempPc {
 public:
  // `patch` is merged over the default description (objects merged, arrays replaced). A drive
  // given no room of its own has kFixedTotal bytes, kFixedFree of them free, so no test reads
  // the room of the disk it runs on; one whose "total" is null has the room of its host folder
  // (a small volume the test mounts there).
  explicit TempPc(const nlohmann::json& patch = nlohmann::json::object());
  ~TempPc();
  TempPc(const TempPc&) = delete;
  TempPc& operator=(const TempPc&) = delete;

  // The temporary host folder; drive X: lives in <dir>/X unless the patch says otherwise.
  const std::string& dir() const { return dir_; }
  platform::DescribedMachine& machine() { return *machine_; }

  std::string host(std::string_view win_path) const;
  // Writes a file, creating its folders.
  void write(std::string_view win_path, std::string_view content = "");
  void mkdir(std::string_view win_path);
  std::string read(std::string_view win_path) const;
  bool exists(std::string_view win_path) const;

  static nlohmann::json default_description();

  static constexpr uint64_t kFixedTotal = 1'000'000'000'000;
  static constexpr uint64_t kFixedFree = 500'000'000'000;

 private:
  std::string dir_;
  platform::DescribedMachine* machine_ = nullptr;
  std::optional<platform::ScopedMachine> installed_;
};

// Mounts a tmpfs of `bytes` on a host folder. Gives the reason when mounting is not allowed,
// so a test can skip saying why.
std::optional<std::string> mount_tmpfs(const std::string& host_dir, uint64_t bytes);
void unmount(const std::string& host_dir);

}  // namespace hv::testing
