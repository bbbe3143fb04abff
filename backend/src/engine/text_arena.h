// Many short texts kept back to back in large blocks: one allocation per block instead of one per
// text, no copying when it grows, and texts in the order they were added so a scan over the blocks
// meets them in that order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace hv {

class TextArena {
 public:
  // A text's place: its block in the high 32 bits, its offset in the block in the low 32 bits.
  // Places grow in the order texts were added.
  using Pos = uint64_t;

  struct Block {
    std::unique_ptr<char[]> data;
    size_t used = 0;
    size_t capacity = 0;
  };

  // Copies `text` in and returns its place. A text never spans two blocks.
  Pos add(std::string_view text) {
    if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < text.size()) {
      size_t capacity = std::max(kBlockSize, text.size());
      blocks_.push_back({std::make_unique<char[]>(capacity), 0, capacity});
    }
    Block& block = blocks_.back();
    if (!text.empty()) std::memcpy(block.data.get() + block.used, text.data(), text.size());
    Pos pos = (static_cast<Pos>(blocks_.size() - 1) << 32) | block.used;
    block.used += text.size();
    return pos;
  }

  std::string_view view(Pos pos, size_t size) const {
    return {blocks_[pos >> 32].data.get() + (pos & 0xFFFFFFFF), size};
  }

  // Drops the unused tail of the last block.
  void shrink() {
    if (blocks_.empty() || blocks_.back().used == blocks_.back().capacity) return;
    Block& last = blocks_.back();
    auto data = std::make_unique<char[]>(last.used);
    if (last.used != 0) std::memcpy(data.get(), last.data.get(), last.used);
    last.data = std::move(data);
    last.capacity = last.used;
  }

  const std::vector<Block>& blocks() const { return blocks_; }

  size_t memory_bytes() const {
    size_t n = blocks_.capacity() * sizeof(Block);
    for (const Block& b : blocks_) n += b.capacity;
    return n;
  }

 private:
  static constexpr size_t kBlockSize = size_t{1} << 20;
  std::vector<Block> blocks_;
};

}  // namespace hv
