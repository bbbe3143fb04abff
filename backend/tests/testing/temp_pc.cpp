/*
 * Builds a described Windows machine on a fresh temporary folder, installs it, and lets a test
 * reach its files by Windows path. The constructor merges the patch, settles the room of the
 * drives, then creates and installs the machine before making any folder through it. The file
 * helpers translate paths through that machine and mostly throw on failure, while the tmpfs helper
 * returns its reason as text.
 */
#include "testing/temp_pc.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/file_io.h"

namespace hv::testing {

using nlohmann::json;

json TempPc::default_description() {
  return json::parse(R"({
    "drives": [
      {"letter": "C", "host": "C", "kind": "fixed", "label": "Windows"},
      {"letter": "E", "host": "E", "kind": "removable", "label": "Backup"}
    ],
    "known_folders": {
      "Profile": "C:\\Users\\Ann",
      "Desktop": "C:\\Users\\Ann\\Desktop",
      "Documents": "C:\\Users\\Ann\\Documents",
      "Pictures": "C:\\Users\\Ann\\Pictures",
      "Music": "C:\\Users\\Ann\\Music",
      "Videos": "C:\\Users\\Ann\\Videos",
      "Downloads": "C:\\Users\\Ann\\Downloads",
      "RoamingAppData": "C:\\Users\\Ann\\AppData\\Roaming",
      "LocalAppData": "C:\\Users\\Ann\\AppData\\Local"
    },
    "env": {"SystemDrive": "C:", "USERNAME": "Ann", "COMPUTERNAME": "ANN-PC"},
    "machine_id": "ann-pc-machine",
    "boot_id": "ann-pc-boot"
  })");
}

TempPc::TempPc(const json& patch) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "hv-pc-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  json d = default_description();
  d.merge_patch(patch);
  // merge_patch replaces arrays whole, so a null "total" inside a drive survives the merge and can
  // be told apart here from one left out. Null is erased, leaving the drive without a total; a
  // drive with neither "total" nor "free" gets the fixed pair; one giving either number keeps what
  // it gave.
  for (json& drive : d["drives"]) {
    if (drive.contains("total") && drive["total"].is_null()) {
      drive.erase("total");
    } else if (!drive.contains("total") && !drive.contains("free")) {
      drive["total"] = kFixedTotal;
      drive["free"] = kFixedFree;
    }
  }
  auto made = platform::DescribedMachine::create(d, dir_);
  if (!made) throw std::runtime_error(made.error());
  // The raw pointer is taken before ownership moves into installed_, and is good only as long as
  // installed_ holds the machine.
  machine_ = made->get();
  installed_.emplace(std::move(*made));
  for (const char* f : {"Desktop", "Documents", "AppData\\Roaming"}) {
    // A patch of "known_folders": null removes the key, and then none of these folders is made.
    if (d["known_folders"].is_object()) mkdir(std::string("C:\\Users\\Ann\\") + f);
  }
}

TempPc::~TempPc() {
  // The machine goes before the folder it stands on; the error_code overload keeps a failed
  // removal from throwing out of the destructor.
  installed_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string TempPc::host(std::string_view win_path) const {
  auto h = machine_->host_path(win_path);
  if (!h)
    throw std::runtime_error("no host path for " + std::string(win_path) + ": " +
                             h.error().message());
  return *h;
}

void TempPc::mkdir(std::string_view win_path) {
  auto made = machine_->create_dirs(win_path);
  if (!made) throw std::runtime_error("cannot create " + std::string(win_path));
}

void TempPc::write(std::string_view win_path, std::string_view content) {
  std::string p(win_path);
  auto slash = p.find_last_of('\\');
  // For "C:\a.txt" the last backslash is at 2, so there is no folder to make; for "C:\Users\a.txt"
  // it is at 8 and "C:\Users" is made.
  if (slash != std::string::npos && slash > 2) mkdir(p.substr(0, slash));
  std::ofstream out(host(win_path), std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + p);
}

std::string TempPc::read(std::string_view win_path) const {
  // A file that cannot be opened reads as an empty string; exists() tells the two apart.
  std::ifstream in(host(win_path), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool TempPc::exists(std::string_view win_path) const {
  return machine_->metadata(win_path, false).has_value();
}

std::optional<std::string> mount_tmpfs(const std::string& host_dir, uint64_t bytes) {
  std::error_code ec;
  // A failure here is not reported by itself: the mount below then fails and gives the reason.
  std::filesystem::create_directories(host_dir, ec);
  std::string opts = "size=" + std::to_string(bytes);
  if (::mount("tmpfs", host_dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
    return std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
  }
  return std::nullopt;
}

// MNT_DETACH takes the mount out of the tree at once, even while files on it are still open.
void unmount(const std::string& host_dir) { ::umount2(host_dir.c_str(), MNT_DETACH); }

}  // namespace hv::testing
