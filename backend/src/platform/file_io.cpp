#include "platform/file_io.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "util/win_path.h"

namespace hv::platform {

OsResult<std::string> read_whole_file(std::string_view path, size_t limit) {
  auto file = machine().open_read(path);
  if (!file) return fail(file.error());
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    auto got = (*file)->read(buf, sizeof(buf));
    if (!got) return fail(got.error());
    if (*got == 0) break;
    if (data.size() + *got > limit) return fail(OsError{win::kNotEnoughMemory});
    data.append(buf, *got);
  }
  return data;
}

OsResult<void> replace_file(std::string_view path, std::string_view data) {
  static std::atomic<uint64_t> counter{0};
  std::string temp = std::string(path) + "." + std::to_string(::getpid()) + "-" +
                     std::to_string(counter.fetch_add(1)) + ".tmp";
  Machine& m = machine();
  auto file = m.create_file(temp);
  if (!file) return fail(file.error());
  auto wrote = (*file)->write(data.data(), data.size());
  auto closed = (*file)->close();
  if (wrote && !closed) wrote = closed;
  // The content must be on the disk before the new name is, or a power cut can leave the
  // name over an empty file.
  if (wrote) wrote = m.flush(temp);
  if (wrote) wrote = m.rename(temp, path, true);
  if (!wrote) {
    (void)m.remove_file(temp);
    return wrote;
  }
  // The file is in place and reads back; a folder that cannot be flushed changes nothing the
  // caller could act on.
  (void)m.flush(path_parent(path));
  return {};
}

bool is_replace_temp(std::string_view name) {
  auto digits = [](std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!name.ends_with(".tmp")) return false;
  name.remove_suffix(4);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view counters = name.substr(dot + 1);
  const size_t dash = counters.find('-');
  return dash != std::string_view::npos && digits(counters.substr(0, dash)) &&
         digits(counters.substr(dash + 1));
}

}  // namespace hv::platform
