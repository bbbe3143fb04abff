// Described phones for the phones tests: a phone's JSON and files in its host folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/machine.h"
#include "testing/temp_pc.h"

namespace hv::testing {

inline constexpr std::string_view kPixelId =
    "\\\\?\\usb#vid_18d1&pid_4ee7#0a1b2c3d#{6ac27878-a6fa-4155-ba85-f98f491d4f33}";
inline constexpr std::string_view kIphoneId =
    "\\\\?\\usb#vid_05ac&pid_12a8#00008110001a2b3c4d5e6f70#{6ac27878-a6fa-4155-ba85-"
    "f98f491d4f33}";

// A phone of the description; `host` is its folder under the description's folder.
inline nlohmann::json described_phone(std::string_view id, std::string_view host,
                                      std::string_view name, std::string_view manufacturer) {
  return {{"id", id}, {"host", host}, {"friendly_name", name}, {"manufacturer", manufacturer}};
}

// Writes a file (and its folders) on a phone: `path` is "storage/folders/name".
inline void phone_write(const TempPc& pc, std::string_view host, std::string_view path,
                        std::string_view content = "") {
  std::filesystem::path file = std::filesystem::path(pc.dir()) / host / path;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

inline void phone_mkdir(const TempPc& pc, std::string_view host, std::string_view path) {
  std::filesystem::create_directories(std::filesystem::path(pc.dir()) / host / path);
}

// Every entry below a host folder by its path there: a file by its bytes, a folder as "/", a
// link as "-> " and its target (never followed).
using HostTree = std::map<std::string, std::string>;

inline HostTree read_tree(const std::string& dir) {
  namespace fs = std::filesystem;
  HostTree tree;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      tree[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      tree[rel] = "/";
    } else {
      std::ostringstream bytes;
      bytes << std::ifstream(it->path(), std::ios::binary).rdbuf();
      tree[rel] = bytes.str();
    }
  }
  return tree;
}

// Expects `after` to differ from `before` only below `inside` (a path relative to the tree's
// folder; the folders on the way to it may appear), and the bytes of every file of `before` below
// it to be in some file of `after` there: nothing the folder held is lost, only moved aside.
inline void expect_changes_only_inside(const HostTree& before, const HostTree& after,
                                       const std::string& inside) {
  auto is_inside = [&](const std::string& rel) { return rel.starts_with(inside + "/"); };
  std::multiset<std::string> kept;
  for (const auto& [rel, bytes] : after) {
    if (is_inside(rel)) kept.insert(bytes);
  }
  for (const auto& [rel, bytes] : before) {
    if (is_inside(rel)) {
      if (bytes == "/") continue;
      auto it = kept.find(bytes);
      if (it == kept.end()) {
        ADD_FAILURE() << "the bytes of " << rel << " are lost";
      } else {
        kept.erase(it);
      }
      continue;
    }
    auto now = after.find(rel);
    if (now == after.end()) {
      ADD_FAILURE() << rel << " is gone";
    } else if (now->second != bytes) {
      ADD_FAILURE() << rel << " changed";
    }
  }
  for (const auto& [rel, bytes] : after) {
    bool above = inside.starts_with(rel + "/") && bytes == "/";  // made on the way to it
    if (rel != inside && !is_inside(rel) && !above && !before.count(rel)) {
      ADD_FAILURE() << rel << " appeared";
    }
  }
}

}  // namespace hv::testing
