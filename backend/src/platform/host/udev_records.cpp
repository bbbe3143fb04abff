#include "platform/host/udev_records.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

namespace hv::platform {
namespace {

constexpr const char* kUdevData = "/run/udev/data";

std::string real_path(const std::string& path) {
  char real[PATH_MAX];
  return ::realpath(path.c_str(), real) ? std::string(real) : std::string{};
}

// The name of the udev link in `dir` (/dev/disk/by-uuid ...) that leads to `device`; nothing
// when udev keeps no such folder or no link leads there (two file systems with one label have
// one link between them).
std::optional<std::string> udev_link_name(const std::string& dir, const std::string& device) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return std::nullopt;
  while (dirent* ent = ::readdir(d.get())) {
    if (ent->d_name[0] != '.' && real_path(dir + "/" + ent->d_name) == device) {
      return unescape_udev(ent->d_name);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string unescape_udev(std::string_view raw) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw.compare(i, 2, "\\x") == 0 && i + 3 < raw.size() && hex(raw[i + 2]) && hex(raw[i + 3])) {
      out += static_cast<char>(std::stoi(std::string(raw.substr(i + 2, 2)), nullptr, 16));
      i += 3;
    } else {
      out += raw[i];
    }
  }
  return out;
}

FsFacts parse_udev_record(std::string_view text) {
  std::map<std::string, std::string, std::less<>> keys;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("E:ID_FS_")) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    keys[line.substr(2, eq - 2)] = line.substr(eq + 1);
  }
  FsFacts facts;
  auto type = keys.find("ID_FS_TYPE");
  if (type == keys.end() || type->second.empty()) return facts;
  // The _ENC forms keep the label as it is; the plain ones have blanks and other bytes made safe
  // ("My Stick" as "My_Stick").
  auto value = [&](const char* encoded, const char* plain) {
    if (auto it = keys.find(encoded); it != keys.end()) return unescape_udev(it->second);
    if (auto it = keys.find(plain); it != keys.end()) return it->second;
    return std::string();
  };
  facts.type = type->second;
  facts.label = value("ID_FS_LABEL_ENC", "ID_FS_LABEL");
  facts.uuid = value("ID_FS_UUID_ENC", "ID_FS_UUID");
  return facts;
}

FsFacts udev_fs_facts(const std::string& device) {
  struct stat st;
  if (::stat(device.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
    std::ifstream in(std::string(kUdevData) + "/b" + std::to_string(major(st.st_rdev)) + ":" +
                         std::to_string(minor(st.st_rdev)),
                     std::ios::binary);
    std::stringstream record;
    record << in.rdbuf();
    FsFacts facts = parse_udev_record(record.str());
    if (facts.type) return facts;
  }
  FsFacts facts;
  facts.uuid = udev_link_name("/dev/disk/by-uuid", device);
  facts.label = udev_link_name("/dev/disk/by-label", device);
  return facts;
}

}  // namespace hv::platform
