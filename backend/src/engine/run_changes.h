// What a backup run did to the files of its backup folder, noted as it did it: every copy that
// took its name in the current copy, every copy moved out of it into the run's set of older
// copies, every set removed to make room. From it the search index is brought up to date without
// reading the folder again.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace hv {

class RunChanges {
 public:
  // One change, in the order the run made it.
  struct Change {
    uint64_t size = 0;  // kCopied: the bytes written
    uint64_t time = 0;  // kCopied: the last-write time given to the copy (a Windows file time)
    uint32_t item = 0;  // kCopied: the file's number in the run's copy list; kMoved: the move's
    bool moved = false;
  };
  // A copy moved out of the current copy: its place there and in the set (relative paths).
  struct Move {
    std::string from;
    std::string to;
  };

  // The copy of file `item` of the run's copy list took its name, `size` bytes long with the
  // last-write time `time`; 0 for a copy that took no time, whose time only the drive knows.
  // Any thread.
  void copied(size_t item, uint64_t size, uint64_t time);
  // The current copy at `from` moved into the run's set as `to`. Any thread.
  void moved(std::string from, std::string to);
  // The set of older copies at `path` was removed whole. Any thread.
  void set_removed(std::string path);
  // The run changed the backup folder in a way noted nowhere here, or made copies whose times
  // the drive may not show as given: only a walk of the folder can tell what it holds now.
  // Any thread.
  void lose_track();

  // Read once the run has ended, on one thread.
  const std::vector<Change>& changes() const { return changes_; }
  const std::vector<Move>& moves() const { return moves_; }
  const std::vector<std::string>& removed_sets() const { return removed_sets_; }
  bool track_lost() const { return lost_; }

 private:
  std::mutex mu_;  // guards what follows while the run adds to it
  std::vector<Change> changes_;
  std::vector<Move> moves_;
  std::vector<std::string> removed_sets_;
  bool lost_ = false;
};

}  // namespace hv
