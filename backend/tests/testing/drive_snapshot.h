// Every file and folder under a host folder with what each file holds, to show that a run
// changed nothing outside the folder it works in.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace hv::testing {

// Relative host path -> the file's bytes ("/" for a folder); links are listed, not followed.
using DriveSnapshot = std::map<std::string, std::string>;

inline DriveSnapshot snapshot_of(const std::string& host_dir,
                                 const std::string& leave_out = std::string()) {
  namespace fs = std::filesystem;
  DriveSnapshot out;
  for (auto it = fs::recursive_directory_iterator(host_dir);
       it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), host_dir).string();
    if (!leave_out.empty() && (rel == leave_out || rel.starts_with(leave_out + "/"))) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "/";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      out[rel] = bytes.str();
    }
  }
  return out;
}

}  // namespace hv::testing
