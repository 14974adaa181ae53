// FlatIndex: the hash index of one shard. Open addressing with linear probing over a power-of-
// two number of slots, so that a lookup is one multiply, a mask and (usually) one slot, with
// no division and no node to chase. Values are non-null pointers (null marks an empty slot);
// the index owns its slots, never what the values point to. A slot holds a member's hash and
// value only (16 bytes, four to a cache line): its key is read from the value itself
// (KeyOf()(value), an entry's name or an element's address), which stays the same while the
// value is filed.
//
// Thread-safety: the shard's lock guards every change and every use of the keys. Besides,
// FindUnlocked may run in any thread at any time, without the lock: each slot's hash and value
// are atomic words, and the slot arrays that growing replaces are kept until the index is
// destroyed, so such a reader never reads freed memory. What it finds is only a candidate: a
// concurrent change may make it miss a member or pair one member's hash with another's value,
// so the caller checks the candidate under a lock of its own and asks again under the shard
// lock when in doubt.
#ifndef TARNIX_SRC_STORE_FLAT_INDEX_H_
#define TARNIX_SRC_STORE_FLAT_INDEX_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace tarnix_internal {

template <class Key, class Value, class KeyEq, class KeyOf>
class FlatIndex {
 public:
  FlatIndex() = default;
  ~FlatIndex() {
    for (Block* block = block_.load(std::memory_order_relaxed); block != nullptr;) {
      Block* older = block->older;
      delete block;
      block = older;
    }
  }
  FlatIndex(const FlatIndex&) = delete;
  FlatIndex& operator=(const FlatIndex&) = delete;

  size_t size() const { return size_; }

  // The value filed under `key` (whose hash is `hash`), or null. REQUIRES: the shard's lock.
  Value Find(const Key& key, size_t hash) const {
    if (size_ == 0) return nullptr;
    const Block& block = Current();
    for (size_t i = block.Home(hash);; i = (i + 1) & block.mask) {
      const Slot& slot = block.slots[i];
      const Value value = slot.value.load(std::memory_order_relaxed);
      if (value == nullptr) return nullptr;
      if (slot.hash.load(std::memory_order_relaxed) == hash && KeyEq()(KeyOf()(value), key)) {
        return value;
      }
    }
  }

  // The value of the first member with this hash, or null: a candidate (see above). Needs no
  // lock; never compares keys.
  Value FindUnlocked(size_t hash) const {
    const Block* block = block_.load(std::memory_order_acquire);
    if (block == nullptr) return nullptr;
    size_t i = block->Home(hash);
    for (size_t probes = 0; probes <= block->mask; ++probes, i = (i + 1) & block->mask) {
      const Slot& slot = block->slots[i];
      const Value value = slot.value.load(std::memory_order_acquire);
      if (value == nullptr) return nullptr;
      if (slot.hash.load(std::memory_order_relaxed) == hash) return value;
    }
    return nullptr;
  }

  // Files `value` under its key, whose hash is `hash`. REQUIRES: the shard's lock; the key is
  // not filed and `value` is not null. May throw std::bad_alloc while growing; the index is
  // then unchanged.
  void Insert(size_t hash, Value value) {
    if ((size_ + 1) * 4 > capacity() * 3) Grow();
    Place(Current(), hash, value);
    ++size_;
  }

  // Takes `value`, filed under a key whose hash is `hash`, out; false if it was not filed.
  // Compares values only, so the key's text may already be gone. REQUIRES: the shard's lock.
  bool Erase(size_t hash, Value value) {
    if (size_ == 0) return false;
    Block& block = Current();
    size_t i = block.Home(hash);
    for (;; i = (i + 1) & block.mask) {
      const Value filed = block.slots[i].value.load(std::memory_order_relaxed);
      if (filed == nullptr) return false;
      if (filed == value) break;
    }
    // Backward-shift deletion: pull later members of the probe run into the gap, so that
    // lookups never need tombstones.
    for (size_t j = i;;) {
      block.slots[i].value.store(nullptr, std::memory_order_relaxed);
      for (;;) {
        j = (j + 1) & block.mask;
        if (block.slots[j].value.load(std::memory_order_relaxed) == nullptr) {
          --size_;
          return true;
        }
        const size_t home = block.Home(block.slots[j].hash.load(std::memory_order_relaxed));
        // The member at j may move to i unless its home lies cyclically in (i, j].
        const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
        if (!stays) break;
      }
      Copy(block.slots[j], block.slots[i]);
      i = j;
    }
  }

  // Calls fn(key, value) on every member, in slot order. `fn` must not change the index.
  // REQUIRES: the shard's lock.
  template <class Fn>
  void ForEach(Fn fn) const {
    if (block_.load(std::memory_order_relaxed) == nullptr) return;
    const Block& block = Current();
    for (size_t i = 0; i <= block.mask; ++i) {
      const Value value = block.slots[i].value.load(std::memory_order_relaxed);
      if (value != nullptr) fn(KeyOf()(value), value);
    }
  }

 private:
  struct Slot {
    std::atomic<size_t> hash{0};
    std::atomic<Value> value{nullptr};  // null: empty
  };

  // One slot array. A grown index keeps the arrays it replaced (older), for readers without
  // the lock that may still be inside one; together they are smaller than the current one.
  struct Block {
    explicit Block(size_t capacity)
        : mask(capacity - 1), shift(64 - Log2(capacity)), slots(new Slot[capacity]) {}
    // Fibonacci hashing: the top bits of the product spread any hash over the slots.
    size_t Home(size_t hash) const {
      return static_cast<size_t>((static_cast<uint64_t>(hash) * 0x9E3779B97F4A7C15ull) >> shift);
    }
    const size_t mask;
    const unsigned shift;
    std::unique_ptr<Slot[]> slots;
    Block* older = nullptr;
  };

  Block& Current() const { return *block_.load(std::memory_order_relaxed); }
  size_t capacity() const {
    const Block* block = block_.load(std::memory_order_relaxed);
    return block == nullptr ? 0 : block->mask + 1;
  }

  static void Copy(const Slot& from, Slot& to) {
    to.hash.store(from.hash.load(std::memory_order_relaxed), std::memory_order_relaxed);
    to.value.store(from.value.load(std::memory_order_relaxed), std::memory_order_release);
  }

  static void Place(Block& block, size_t hash, Value value) {
    size_t i = block.Home(hash);
    while (block.slots[i].value.load(std::memory_order_relaxed) != nullptr) {
      i = (i + 1) & block.mask;
    }
    Slot& slot = block.slots[i];
    slot.hash.store(hash, std::memory_order_relaxed);
    slot.value.store(value, std::memory_order_release);  // publishes the member to readers
  }

  void Grow() {
    Block* old = block_.load(std::memory_order_relaxed);
    const size_t newCapacity = old == nullptr ? 8 : (old->mask + 1) * 2;
    auto fresh = std::make_unique<Block>(newCapacity);  // the only step that can throw
    if (old != nullptr) {
      for (size_t i = 0; i <= old->mask; ++i) {
        const Value value = old->slots[i].value.load(std::memory_order_relaxed);
        if (value != nullptr) {
          Place(*fresh, old->slots[i].hash.load(std::memory_order_relaxed), value);
        }
      }
    }
    fresh->older = old;
    block_.store(fresh.release(), std::memory_order_release);
  }

  static unsigned Log2(size_t n) {
    unsigned bits = 0;
    while ((size_t{1} << bits) < n) ++bits;
    return bits;
  }

  std::atomic<Block*> block_{nullptr};  // the current slot array
  size_t size_ = 0;                     // guarded by the shard's lock
};

}  // namespace tarnix_internal

#endif  // TARNIX_SRC_STORE_FLAT_INDEX_H_
