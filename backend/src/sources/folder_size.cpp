#include "sources/folder_size.h"

#include <vector>

#include "places/skip_rules.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "util/unicode.h"
#include "util/win_path.h"

namespace hv {

FolderSize folder_size(std::string_view path) {
  FolderSize size;
  // An explicit stack: deep trees must not exhaust the thread's stack.
  std::vector<std::string> folders = {std::string(path)};
  while (!folders.empty()) {
    std::string folder = std::move(folders.back());
    folders.pop_back();
    auto entries = platform::files().list_dir(folder);
    if (!entries) continue;
    for (const auto& e : *entries) {
      // Links and placeholders are not entered; a named pipe, socket or device holds no file.
      if (e.is_reparse() || e.is_special()) continue;
      std::string full = join_path(folder, e.name);
      if (is_skipped(full, e.name, e.is_dir())) continue;
      if (e.is_dir()) {
        folders.push_back(std::move(full));
      } else {
        ++size.files;
        size.bytes += e.size;
      }
    }
  }
  return size;
}

std::optional<std::string> pick_folder(const std::optional<std::string>& title,
                                       const std::optional<std::string>& start) {
  std::optional<std::string> open_at;
  if (start && platform::files().metadata(*start, true)) open_at = start;
  auto chosen = platform::desktop().pick_folder(title, open_at);
  if (!chosen) return std::nullopt;
  return utf8_lossy(*chosen);
}

}  // namespace hv
