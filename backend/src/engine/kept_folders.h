// What the copy of a folder keeps of it, in the backup and in a restore: its permission bits,
// where the drives of both keep them, and its last-write time. A folder is made with its bits
// from the start, so nothing put in it is ever open to more users than in its source, even in
// a run that stops; its time is set once the run has put everything in it.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/files.h"

namespace hv {

// The bits the copy of a folder with `source_bits` takes: the source's, with its owner's read,
// write and open added, so the program can replace and remove what the backup holds and the
// user can change what was restored. Nothing where the source's drive keeps none.
std::optional<uint32_t> kept_folder_bits(std::optional<uint32_t> source_bits);

// One folder whose copy is to keep its source's bits and time.
struct KeptFolder {
  std::string rel;               // below the run's top folder; "" for the top itself
  std::optional<uint32_t> bits;  // kept_folder_bits of the source's bits
  uint64_t last_write = 0;       // the source's last-write time; 0 for none
  bool bits_differ = false;      // its copy is there already, with other bits
};

// The folders of one run, below its top folder: the backup folder, or a restore's new folder.
class KeptFolders {
 public:
  explicit KeptFolders(std::string top = {});
  // Its index refers to its folders where they stand, which a move keeps and a copy would not.
  KeptFolders(KeptFolders&&) = default;
  KeptFolders& operator=(KeptFolders&&) = default;
  KeptFolders(const KeptFolders&) = delete;
  KeptFolders& operator=(const KeptFolders&) = delete;

  // Adds a folder after its parent, which need not be added. Not while modes() is in use.
  void add(KeptFolder folder);

  // For Files::create_dirs and open_folder: the bits kept for a folder at or below the top,
  // and nothing for any other folder, which is then made as the system makes a folder. The
  // function refers to this object; it may be called from several threads at once.
  platform::FolderModes modes() const;

  // Gives the copies that are there with other bits their kept bits. A copy the system does not
  // let the program change keeps its bits; the program's own runs make each one with its bits.
  void set_bits() const;

  // Gives each folder below the top that is there its source's time, deepest first: call it once
  // the run has put everything in them. The top keeps its own, as the run's own files come and
  // go there to its end. Failures are passed over: a folder's time is only a fact about it.
  void set_times() const;

 private:
  std::optional<uint32_t> bits_for(std::string_view path) const;

  std::string top_;
  size_t top_parts_;
  std::deque<KeptFolder> folders_;                          // parents before their folders
  std::unordered_map<std::string_view, size_t> with_bits_;  // by rel, into folders_
};

}  // namespace hv
