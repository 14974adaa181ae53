// OrderIndex: a table's entries in key order, for the walks (the expiry pass, removal by
// pattern, the contents report, teardown). One sorted sequence of (name, value) elements cut
// into blocks of at most kBlockSize, with the blocks' addresses in a sorted vector. A walk
// reads the elements block after block, with no node to chase, and sees the values it will
// visit next early enough to fetch their lines ahead (EraseIf). A lookup is a binary search
// over the blocks' last names, then over one block; filing or erasing moves at most one
// block's elements, plus the vector's addresses when a block splits, empties or merges.
// Elements take 24 bytes each, in blocks that are full when names are filed in key order (or
// in reverse) and half full or more after a split; an erase that leaves a block less than a
// quarter full merges it with a neighbour when the two fit in three quarters of one. A tree
// would take a 64-byte node per name.
//
// Names are ordered by unsigned bytes (std::string_view's order), a name before every longer
// name that begins with it. The index keeps the views, not the text: the caller keeps each
// name's text unchanged while it is filed.
//
// Thread-safety: none of its own; the caller's locks guard every call (see Table in
// store-state.h).
#ifndef TARNIX_SRC_STORE_ORDER_INDEX_H_
#define TARNIX_SRC_STORE_ORDER_INDEX_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

namespace tarnix_internal {

template <class Value>
class OrderIndex {
  struct Block;

 public:
  struct Element {
    std::string_view first;  // the name
    Value second;
  };

  // Elements per block: 1.5 KiB, enough that a walk spends nearly all its time in blocks and
  // few enough that filing a name moves little.
  static constexpr size_t kBlockSize = 64;
  // How many elements ahead of its visit EraseIf shows a value to `ahead`.
  static constexpr size_t kLookAhead = 8;

  OrderIndex() = default;
  ~OrderIndex() {
    for (Block* block : blocks_) delete block;
  }
  OrderIndex(const OrderIndex&) = delete;
  OrderIndex& operator=(const OrderIndex&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Files `value` under `name`. False, and nothing changed, if the name is filed already. May
  // throw std::bad_alloc; then nothing changed either.
  bool Insert(std::string_view name, Value value) {
    if (blocks_.empty()) {
      std::unique_ptr<Block> first(new Block);
      blocks_.push_back(first.get());
      first.release()->items[0] = Element{name, value};
      blocks_[0]->count = 1;
      size_ = 1;
      return true;
    }
    size_t b = BlockFor(name);
    Block* block = blocks_[b];
    size_t at = block->LowerBound(name);
    if (at < block->count && !(name < block->items[at].first)) return false;
    if (block->count == kBlockSize) {
      // A name past either end of a full block starts a block of its own, so names filed in
      // key order (or in reverse) fill their blocks; one inside it splits it in halves.
      const bool alone = at == kBlockSize || at == 0;
      std::unique_ptr<Block> fresh(new Block);
      const size_t place = at == 0 ? b : b + 1;
      blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(place), fresh.get());
      Block* added = fresh.release();
      if (alone) {
        added->items[0] = Element{name, value};
        added->count = 1;
        ++size_;
        return true;
      }
      constexpr size_t kHalf = kBlockSize / 2;
      std::copy(block->items + kHalf, block->items + kBlockSize, added->items);
      added->count = kBlockSize - kHalf;
      block->count = kHalf;
      if (at > kHalf) {
        block = added;
        at -= kHalf;
      }
    }
    std::copy_backward(block->items + at, block->items + block->count,
                       block->items + block->count + 1);
    block->items[at] = Element{name, value};
    ++block->count;
    ++size_;
    return true;
  }

  // Erases the element filed under `name`; false if there is none. Never throws.
  bool Erase(std::string_view name) {
    if (blocks_.empty()) return false;
    const size_t b = BlockFor(name);
    Block* block = blocks_[b];
    const size_t at = block->LowerBound(name);
    if (at == block->count || name < block->items[at].first) return false;
    std::copy(block->items + at + 1, block->items + block->count, block->items + at);
    --block->count;
    --size_;
    if (block->count == 0) {
      delete block;
      blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(b));
    } else if (block->count < kBlockSize / 4) {
      if (b + 1 < blocks_.size()) MergeIfSmall(b);
      if (b > 0 && b < blocks_.size()) MergeIfSmall(b - 1);
    }
    return true;
  }

  // Calls visit(name, value) on every element in key order and erases those for which it
  // answers true. Before each visit, ahead(value) is called for the value kLookAhead elements
  // further on (a walk fetches its lines there). If a visit throws, the element it visited and
  // all after it stay, those before it that were answered true are erased, and the exception
  // passes on. REQUIRES: neither visit nor ahead changes the index.
  template <class Visit, class Ahead>
  void EraseIf(Visit visit, Ahead ahead) {
    Tidy tidy{*this};  // drops emptied blocks and merges small ones, also on an exception
    Cursor next{0, 0};
    for (size_t k = 0; k < kLookAhead && Show(next, ahead); ++k) {
    }
    for (Block* block : blocks_) {
      size_t kept = 0;
      size_t i = 0;
      Compact compact{*this, *block, kept, i};
      for (; i < block->count; ++i) {
        Show(next, ahead);
        const Element element = block->items[i];
        if (!visit(element.first, element.second)) block->items[kept++] = element;
      }
    }
  }

  // Read-only iteration in key order, for walks that change nothing.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Element;
    using difference_type = std::ptrdiff_t;
    using pointer = const Element*;
    using reference = const Element&;

    reference operator*() const { return (*blocks_)[block_]->items[at_]; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      if (++at_ == (*blocks_)[block_]->count) {
        ++block_;
        at_ = 0;
      }
      return *this;
    }
    bool operator==(const const_iterator& other) const {
      return block_ == other.block_ && at_ == other.at_;
    }
    bool operator!=(const const_iterator& other) const { return !(*this == other); }

   private:
    friend class OrderIndex;
    const_iterator(const std::vector<Block*>* blocks, size_t block)
        : blocks_(blocks), block_(block) {}
    const std::vector<Block*>* blocks_;
    size_t block_;
    size_t at_ = 0;
  };

  const_iterator begin() const { return const_iterator(&blocks_, 0); }
  const_iterator end() const { return const_iterator(&blocks_, blocks_.size()); }

  // How many blocks hold the elements (for tests of the layout).
  size_t blocks() const { return blocks_.size(); }

 private:
  struct Block {
    // The first element not ordered before `name`, or count.
    size_t LowerBound(std::string_view name) const {
      return static_cast<size_t>(std::lower_bound(items, items + count, name,
                                                  [](const Element& element, std::string_view n) {
                                                    return element.first < n;
                                                  }) -
                                 items);
    }
    size_t count = 0;
    Element items[kBlockSize];
  };

  struct Cursor {
    size_t block;
    size_t at;
  };

  // Shows the value at `cursor` to `ahead` and moves the cursor on; false at the end.
  template <class Ahead>
  bool Show(Cursor& cursor, Ahead& ahead) const {
    if (cursor.block == blocks_.size()) return false;
    const Block* block = blocks_[cursor.block];
    ahead(block->items[cursor.at].second);
    if (++cursor.at == block->count) {
      ++cursor.block;
      cursor.at = 0;
    }
    return true;
  }

  // Closes the gap that EraseIf's erasures left in one block: moves the elements from `at` on
  // (none after a full pass; the one that threw and its followers otherwise) behind the kept
  // ones and sets the count.
  struct Compact {
    OrderIndex& index;
    Block& block;
    size_t& kept;
    size_t& at;
    ~Compact() {
      const size_t rest = block.count - at;
      if (kept != at) std::copy(block.items + at, block.items + block.count, block.items + kept);
      index.size_ -= block.count - (kept + rest);
      block.count = kept + rest;
    }
  };

  // After EraseIf: frees the blocks it emptied and merges neighbours that fit in one block at
  // three quarters full.
  struct Tidy {
    OrderIndex& index;
    ~Tidy() {
      auto& blocks = index.blocks_;
      size_t out = 0;
      for (size_t b = 0; b < blocks.size(); ++b) {
        Block* block = blocks[b];
        if (block->count == 0) {
          delete block;
          continue;
        }
        if (out > 0 && blocks[out - 1]->count + block->count <= kBlockSize * 3 / 4) {
          Block* into = blocks[out - 1];
          std::copy(block->items, block->items + block->count, into->items + into->count);
          into->count += block->count;
          delete block;
          continue;
        }
        blocks[out++] = block;
      }
      blocks.resize(out);
    }
  };

  // The block `name` belongs in: the first whose last name is not ordered before it, else the
  // last block. REQUIRES: blocks_ is not empty.
  size_t BlockFor(std::string_view name) const {
    const auto it = std::lower_bound(blocks_.begin(), blocks_.end(), name,
                                     [](const Block* block, std::string_view n) {
                                       return block->items[block->count - 1].first < n;
                                     });
    return it == blocks_.end() ? blocks_.size() - 1 : static_cast<size_t>(it - blocks_.begin());
  }

  // Merges block b+1 into block b when both fit in one at three quarters full.
  void MergeIfSmall(size_t b) {
    Block* into = blocks_[b];
    Block* from = blocks_[b + 1];
    if (into->count + from->count > kBlockSize * 3 / 4) return;
    std::copy(from->items, from->items + from->count, into->items + into->count);
    into->count += from->count;
    delete from;
    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(b + 1));
  }

  std::vector<Block*> blocks_;  // in key order; none empty
  size_t size_ = 0;
};

}  // namespace tarnix_internal

#endif  // TARNIX_SRC_STORE_ORDER_INDEX_H_
