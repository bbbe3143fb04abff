// The page that hands the launch address to a browser: a file only this user can read, whose
// refresh opens the address. A browser is given the file's name, so the one-time code never
// shows in a process's arguments or environment, which any local user can read.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "util/result.h"

namespace hv {

class LaunchFile {
 public:
  // Writes the page for `launch_address` into a new folder of its own (mode 0700) under
  // $XDG_RUNTIME_DIR, else the temporary folder. The file is made new with mode 0600 and
  // never through a link. Fails with the reason when the folder or the file cannot be made.
  static Result<std::shared_ptr<LaunchFile>> create(const std::string& launch_address);

  // Removes the file and its folder.
  ~LaunchFile();
  LaunchFile(const LaunchFile&) = delete;
  LaunchFile& operator=(const LaunchFile&) = delete;

  // "file:///..." for the page.
  std::string url() const;

  // Removes the file and its folder, once; any thread may call it, any number of times.
  void remove();

 private:
  explicit LaunchFile(std::string folder) : folder_(std::move(folder)) {}

  std::string path() const { return folder_ + "/launch.html"; }

  const std::string folder_;
  std::mutex mu_;
  bool removed_ = false;
};

}  // namespace hv
