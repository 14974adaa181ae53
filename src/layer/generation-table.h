// The generations of invalidated names: name -> the generation its current object is filed
// under. Every Share reads it once any name was invalidated, so reads take no lock; changes
// (Invalidate, a refresh moving a name on) are rare and take their shard's mutex.
//
// Shape: 16 shards by the name's hash; each an open-addressed array of node pointers, at
// most half full. A node (the name, its hash, the generation as an atomic) is made once per
// name and never moves or goes before the table does, so a generation changes in place. A
// full array is replaced by one twice its size holding the same node pointers; the old one
// stays until the table goes, since a reader may still be probing it.
//
// Why a read is exact: a reader sees a node only through an acquire load of its slot (or of
// the array that holds it), which pairs with the release store that published it after its
// fields were written. A reader that probes an array replaced meanwhile, or that misses a
// node inserted after its probe passed the slot, overlapped the insert, and reading
// generation 0 is what it would have read just before the insert. Generations change only
// under the shard's mutex, so Increment and Advance are atomic with respect to each other.
#ifndef TARNIX_SRC_LAYER_GENERATION_TABLE_H_
#define TARNIX_SRC_LAYER_GENERATION_TABLE_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/name-hash.h"

namespace tarnix {
namespace detail {

class GenerationTable {
 public:
  GenerationTable() = default;
  GenerationTable(const GenerationTable&) = delete;
  GenerationTable& operator=(const GenerationTable&) = delete;

  // The name's current generation (0: never moved on). Any thread; takes no lock.
  uint64_t Get(std::string_view name) const {
    const size_t hash = Hash(name);
    const Shard& shard = ShardOf(hash);
    const Slots* slots = shard.current.load(std::memory_order_acquire);
    if (slots == nullptr) return 0;
    const Node* node = Find(*slots, name, hash);
    return node == nullptr ? 0 : node->generation.load(std::memory_order_acquire);
  }

  // Moves the name on by one; returns the generation it had.
  uint64_t Increment(std::string_view name) {
    const size_t hash = Hash(name);
    Shard& shard = ShardOf(hash);
    std::lock_guard<std::mutex> hold(shard.mutex);
    Node& node = FindOrInsert(shard, name, hash);
    const uint64_t before = node.generation.load(std::memory_order_relaxed);
    node.generation.store(before + 1, std::memory_order_release);
    return before;
  }

  // Moves the name from `from` to the next generation; false (nothing changed) when its
  // generation is no longer `from`.
  bool Advance(std::string_view name, uint64_t from) {
    const size_t hash = Hash(name);
    Shard& shard = ShardOf(hash);
    std::lock_guard<std::mutex> hold(shard.mutex);
    Node& node = FindOrInsert(shard, name, hash);
    if (node.generation.load(std::memory_order_relaxed) != from) return false;
    node.generation.store(from + 1, std::memory_order_release);
    return true;
  }

 private:
  static constexpr size_t kShards = 16;
  static constexpr size_t kFirstSize = 16;  // slots of a shard's first array (a power of two)

  struct Node {
    Node(std::string_view n, size_t h) : name(n), hash(h) {}
    const std::string name;
    const size_t hash;
    std::atomic<uint64_t> generation{0};
  };
  struct Slots {
    explicit Slots(size_t size) : mask(size - 1), slot(new std::atomic<Node*>[size]) {
      for (size_t i = 0; i < size; ++i) slot[i].store(nullptr, std::memory_order_relaxed);
    }
    const size_t mask;
    const std::unique_ptr<std::atomic<Node*>[]> slot;
  };
  struct alignas(64) Shard {
    std::mutex mutex;                            // guards every change below
    std::atomic<Slots*> current{nullptr};        // read without the mutex
    std::vector<std::unique_ptr<Slots>> arrays;  // every array made; the last is current
    std::vector<std::unique_ptr<Node>> nodes;    // every node, in insertion order
  };

  static size_t Hash(std::string_view name) { return tarnix_internal::NameHash(name); }
  const Shard& ShardOf(size_t hash) const { return shards_[hash % kShards]; }
  Shard& ShardOf(size_t hash) { return shards_[hash % kShards]; }
  // The probe sequence starts from bits the shard choice did not use.
  static size_t Start(size_t hash, size_t mask) { return (hash / kShards) & mask; }

  // The name's node in `slots`, or null. An array is never full, so the probe ends.
  static const Node* Find(const Slots& slots, std::string_view name, size_t hash) {
    for (size_t i = Start(hash, slots.mask);; i = (i + 1) & slots.mask) {
      const Node* node = slots.slot[i].load(std::memory_order_acquire);
      if (node == nullptr) return nullptr;
      if (node->hash == hash && node->name == name) return node;
    }
  }

  // Files `node` in the first free slot of its probe sequence.
  // REQUIRES: the shard's mutex is held; `slots` has a free slot.
  static void Place(Slots& slots, Node* node) {
    size_t i = Start(node->hash, slots.mask);
    while (slots.slot[i].load(std::memory_order_relaxed) != nullptr) i = (i + 1) & slots.mask;
    slots.slot[i].store(node, std::memory_order_release);
  }

  // REQUIRES: the shard's mutex is held.
  Node& FindOrInsert(Shard& shard, std::string_view name, size_t hash) {
    Slots* slots = shard.current.load(std::memory_order_relaxed);
    if (slots != nullptr) {
      if (const Node* found = Find(*slots, name, hash)) return *const_cast<Node*>(found);
    }
    // Made before anything is changed, so a failed allocation leaves the shard as it was.
    auto node = std::make_unique<Node>(name, hash);
    const size_t size = slots == nullptr ? 0 : slots->mask + 1;
    shard.nodes.reserve(shard.nodes.size() + 1);
    if (2 * (shard.nodes.size() + 1) > size) {  // at most half full after the insert
      auto bigger = std::make_unique<Slots>(size == 0 ? kFirstSize : 2 * size);
      shard.arrays.reserve(shard.arrays.size() + 1);
      for (const auto& old : shard.nodes) Place(*bigger, old.get());
      slots = bigger.get();
      shard.arrays.push_back(std::move(bigger));
      shard.current.store(slots, std::memory_order_release);
    }
    Node* made = node.get();
    shard.nodes.push_back(std::move(node));
    Place(*slots, made);
    return *made;
  }

  std::array<Shard, kShards> shards_;
};

}  // namespace detail
}  // namespace tarnix

#endif  // TARNIX_SRC_LAYER_GENERATION_TABLE_H_
