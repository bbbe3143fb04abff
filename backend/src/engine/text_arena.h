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

// Texts added one after another and found by their number: four bytes of offset each, and one
// number per block for the first text it holds. A text ends where the next one in its block begins.
class TextList {
 public:
  size_t size() const { return offsets_.size(); }

  // Copies `text` in and returns its number.
  size_t add(std::string_view text) {
    TextArena::Pos pos = arena_.add(text);
    if ((pos >> 32) == first_.size()) first_.push_back(static_cast<uint32_t>(offsets_.size()));
    offsets_.push_back(static_cast<uint32_t>(pos));
    return offsets_.size() - 1;
  }

  std::string_view operator[](size_t i) const { return in_block(block_of(i), i); }

  // The blocks in order; block b holds the texts from first_in(b) to first_in(b + 1).
  const std::vector<TextArena::Block>& blocks() const { return arena_.blocks(); }
  size_t first_in(size_t block) const {
    return block < first_.size() ? first_[block] : offsets_.size();
  }
  size_t block_of(size_t i) const {
    return static_cast<size_t>(std::upper_bound(first_.begin(), first_.end(), i) - first_.begin()) -
           1;
  }
  // Text i, which lies in `block`; where it begins in the block's data.
  size_t offset(size_t i) const { return offsets_[i]; }
  std::string_view in_block(size_t block, size_t i) const {
    const TextArena::Block& b = arena_.blocks()[block];
    size_t end = i + 1 < first_in(block + 1) ? offsets_[i + 1] : b.used;
    return {b.data.get() + offsets_[i], end - offsets_[i]};
  }

  void shrink() {
    arena_.shrink();
    offsets_.shrink_to_fit();
    first_.shrink_to_fit();
  }

  size_t memory_bytes() const {
    return arena_.memory_bytes() + (offsets_.capacity() + first_.capacity()) * sizeof(uint32_t);
  }

 private:
  TextArena arena_;
  std::vector<uint32_t> offsets_;
  std::vector<uint32_t> first_;
};

}  // namespace hv
