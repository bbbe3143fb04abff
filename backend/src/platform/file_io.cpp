#include "platform/file_io.h"

#include <unistd.h>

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
  if (wrote) wrote = m.rename(temp, path, true);
  if (!wrote) (void)m.remove_file(temp);
  return wrote;
}

}  // namespace hv::platform
