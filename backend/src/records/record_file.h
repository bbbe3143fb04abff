// The program's own record files in the data folder (settings, history, recent): read whole,
// replaced whole, and never lost to a replacement when they could not be read.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/file_io.h"
#include "util/json_record.h"
#include "util/result.h"

namespace hv {

// A record file as its reader took it. A file that is absent or `damaged` reads as T{}.
template <class T>
struct StoredRecord {
  T value{};
  // A file stands at the path but could not be read or its reader refused it.
  bool damaged = false;
};

// Reads the file at `path` (at most `limit` bytes) with parse_strict and from_json<T>, or, for
// a list, from_json of every element. Never fails; an empty file reads as absent.
template <class T>
StoredRecord<T> read_record_file(const std::string& path, size_t limit = platform::kReadLimit);

// Replaces the file at `path` with `text`. When the file standing there is `damaged`, it is
// first renamed aside as "{path}.damaged-YYYYMMDD-HHMMSS" (local time, "-2" and on added when
// that name is taken); when it cannot be set aside, nothing is written and that failure is
// returned, so a replacement never destroys a file the user may still want.
platform::OsResult<void> replace_record_file(const std::string& path, std::string_view text,
                                             bool damaged);

// Held for one read-change-replace of the record file at `path`, so that two programs on this
// PC never change it at once: a lock on the file beside it named as the record with ".lock"
// for its extension ("history.lock"). Blocks until it is had. Where the data folder takes no
// lock file, the change goes on without one (as it would with one program running) and the
// log says why.
class RecordLock {
 public:
  explicit RecordLock(const std::string& path);

 private:
  std::unique_ptr<platform::FileLock> held_;
};

// Removes the temporary files that writes cut short (by a crash or a power cut) left in the
// data folder. Call at start-up, before anything writes a record; failures are ignored.
void remove_leftover_temp_files();

namespace record_file_detail {

// The file's whole text; nothing when it is absent or empty. `damaged` when something other
// than a folder stands there and cannot be read.
struct FileText {
  std::string text;
  bool present = false;
  bool damaged = false;
};
FileText read_text(const std::string& path, size_t limit);

template <class T>
Result<T, std::string> parse(std::string_view text) {
  if constexpr (json_detail::kIsVector<T>) {
    Result<nlohmann::ordered_json, std::string> parsed = parse_strict(text, json_shape<T>());
    if (!parsed) return fail(std::move(parsed).error());
    if (!parsed->is_array()) return fail(json_detail::invalid_type(*parsed, "a sequence"));
    T items;
    items.reserve(parsed->size());
    for (const nlohmann::ordered_json& element : *parsed) {
      auto item = from_json<typename T::value_type>(element);
      if (!item) return fail(std::move(item).error());
      items.push_back(std::move(item).value());
    }
    return items;
  } else {
    return from_json_text<T>(text);
  }
}

}  // namespace record_file_detail

template <class T>
StoredRecord<T> read_record_file(const std::string& path, size_t limit) {
  record_file_detail::FileText file = record_file_detail::read_text(path, limit);
  if (!file.present) return {.value = T{}, .damaged = file.damaged};
  Result<T, std::string> value = record_file_detail::parse<T>(file.text);
  if (!value) return {.value = T{}, .damaged = true};
  return {.value = std::move(value).value(), .damaged = false};
}

}  // namespace hv
