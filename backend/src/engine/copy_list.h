// The files a backup is to copy, in the order the scan found them, kept small enough for a
// million files: each folder's two paths once, each file as its folder's number, its name and
// its facts. A file's paths are put together again when it is read back.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/text_arena.h"

namespace hv {

struct FileToCopy {
  std::string src;  // the file on the PC
  std::string rel;  // its place inside the backup folder
  uint64_t size = 0;
  bool changed = false;  // a plain copy stands at rel and will be replaced
  bool fetch = false;    // kept online only: copying downloads it
  bool operator==(const FileToCopy&) const = default;
};

class CopyList {
 public:
  // Adds a file at the end. Files of one folder are best added one after another: a folder is
  // kept once for each run of files in it.
  void add(const FileToCopy& file);

  size_t size() const { return files_.size(); }
  bool empty() const { return files_.empty(); }
  // File i as it was added.
  FileToCopy operator[](size_t i) const;
  uint64_t size_of(size_t i) const { return files_[i].size; }
  // Whether file i is the first of a run of files of one folder.
  bool starts_folder(size_t i) const { return i == 0 || files_[i].folder != files_[i - 1].folder; }
  // The file name of file i's rel.
  std::string_view name_in_backup(size_t i) const;

  // Walks the files in order, each read back as a FileToCopy.
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = FileToCopy;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = FileToCopy;
    Iterator(const CopyList& list, size_t i) : list_(&list), i_(i) {}
    FileToCopy operator*() const { return (*list_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const Iterator& other) const { return i_ == other.i_; }

   private:
    const CopyList* list_;
    size_t i_;
  };
  Iterator begin() const { return {*this, 0}; }
  Iterator end() const { return {*this, files_.size()}; }

  // Bytes of memory the list holds.
  size_t memory_bytes() const;

 private:
  // The paths up to and with their last separator; a file's paths are these and its name.
  struct Folder {
    std::string src;
    std::string rel;
  };
  static constexpr uint8_t kChanged = 1;
  static constexpr uint8_t kFetch = 2;
  static constexpr uint8_t kOwnRelName = 4;  // named otherwise in the backup: see own_rel_names_
  struct File {
    uint64_t size = 0;
    TextArena::Pos name = 0;  // the name on the PC
    uint32_t folder = 0;
    uint16_t name_size = 0;
    uint8_t flags = 0;
  };

  std::vector<Folder> folders_;
  std::vector<File> files_;
  TextArena names_;
  // For the few files whose name in the backup is not their name on the PC, by file number.
  std::vector<std::pair<uint32_t, std::string>> own_rel_names_;
};

}  // namespace hv
