// FlatIndex: the hash index of one shard. Open addressing with linear probing over a power-of-
// two number of slots, so that a lookup is one multiply, a mask and (usually) one slot, with
// no division and no node to chase. Values are non-null pointers (null marks an empty slot);
// the index owns its slots, never what the values point to.
//
// Not thread-safe: each shard's lock guards its index.
#ifndef TARNIX_SRC_FLAT_INDEX_H_
#define TARNIX_SRC_FLAT_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <new>

namespace tarnix_internal {

template <class Key, class Value, class KeyEq>
class FlatIndex {
 public:
  FlatIndex() = default;
  ~FlatIndex() { delete[] slots_; }
  FlatIndex(const FlatIndex&) = delete;
  FlatIndex& operator=(const FlatIndex&) = delete;

  size_t size() const { return size_; }

  // The value filed under `key` (whose hash is `hash`), or null.
  Value Find(const Key& key, size_t hash) const {
    if (size_ == 0) return nullptr;
    for (size_t i = Home(hash);; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.value == nullptr) return nullptr;
      if (slot.hash == hash && KeyEq()(slot.key, key)) return slot.value;
    }
  }

  // Files `value` under `key`. REQUIRES: `key` is not filed and `value` is not null. May throw
  // std::bad_alloc while growing; the index is then unchanged.
  void Insert(const Key& key, size_t hash, Value value) {
    if ((size_ + 1) * 4 > capacity() * 3) Grow();
    Place(Slot{hash, key, value});
    ++size_;
  }

  // Takes `key` out; false if it was not filed. Compares keys only when their hashes are
  // equal, and not at all when `byValue` is given: then the slot holding that value is the one
  // (for a key whose text may already be gone).
  bool Erase(const Key& key, size_t hash, Value byValue = nullptr) {
    if (size_ == 0) return false;
    size_t i = Home(hash);
    for (;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.value == nullptr) return false;
      if (byValue != nullptr ? slot.value == byValue
                             : slot.hash == hash && KeyEq()(slot.key, key)) {
        break;
      }
    }
    // Backward-shift deletion: pull later members of the probe run into the gap, so that
    // lookups never need tombstones.
    for (size_t j = i;;) {
      slots_[i].value = nullptr;
      for (;;) {
        j = (j + 1) & mask_;
        if (slots_[j].value == nullptr) {
          --size_;
          return true;
        }
        const size_t home = Home(slots_[j].hash);
        // The member at j may move to i unless its home lies cyclically in (i, j].
        const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
        if (!stays) break;
      }
      slots_[i] = slots_[j];
      i = j;
    }
  }

  // Calls fn(key, value) on every member, in slot order. `fn` must not change the index.
  template <class Fn>
  void ForEach(Fn fn) const {
    for (size_t i = 0; i < capacity(); ++i) {
      if (slots_[i].value != nullptr) fn(slots_[i].key, slots_[i].value);
    }
  }

 private:
  struct Slot {
    size_t hash;
    Key key;
    Value value;  // null: empty
  };

  size_t capacity() const { return slots_ == nullptr ? 0 : mask_ + 1; }

  // Fibonacci hashing: the top bits of the product spread any hash over the slots.
  size_t Home(size_t hash) const {
    return static_cast<size_t>((static_cast<uint64_t>(hash) * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  void Place(const Slot& slot) {
    size_t i = Home(slot.hash);
    while (slots_[i].value != nullptr) i = (i + 1) & mask_;
    slots_[i] = slot;
  }

  void Grow() {
    const size_t newCapacity = capacity() == 0 ? 8 : capacity() * 2;
    Slot* fresh = new Slot[newCapacity]();  // the only step that can throw
    Slot* old = slots_;
    const size_t oldCapacity = capacity();
    slots_ = fresh;
    mask_ = newCapacity - 1;
    shift_ = 64 - Log2(newCapacity);
    for (size_t i = 0; i < oldCapacity; ++i) {
      if (old[i].value != nullptr) Place(old[i]);
    }
    delete[] old;
  }

  static unsigned Log2(size_t n) {
    unsigned bits = 0;
    while ((size_t{1} << bits) < n) ++bits;
    return bits;
  }

  Slot* slots_ = nullptr;
  size_t mask_ = 0;
  unsigned shift_ = 64;
  size_t size_ = 0;
};

}  // namespace tarnix_internal

#endif  // TARNIX_SRC_FLAT_INDEX_H_
