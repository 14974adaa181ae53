// Which shared objects a bounded pool keeps: a frequency-aware admission policy with aging.
//
// A small recency window (1 % of the capacity) takes every new object; what leaves the window
// competes for the main region with a victim, the least often seen of the eight least
// recently used objects of the main region's probation segment: the one of the two that the
// frequency sketch has seen less often goes (a tie keeps the victim). An object hit in
// probation moves to the protected segment (80 % of the main region); one pushed out of
// protected goes back to probation. The sketch counts accesses (hits and misses) of every key,
// resident or not, in 4-bit counters (conservative update: only a key's lowest counters go
// up) that are all halved every 80 counted accesses per entry of capacity (a key already at
// 15 counts too), so that old popularity fades. One-time keys (scans) die in the window or lose to
// the victim; keys seen often win their place even when they were evicted before.
//
// The order within the window and the protected segment is kept lazily (second chance): a
// hit there only marks the object (a node already marked is not written), and an object found at
// the least recent end with a hit since it was put there goes to the recent end instead of being
// taken. So a hit writes one node, not its neighbours; each such move is paid for by a hit.
//
// Costs: every call is O(1) but Choose, which is O(1) amortised per Add (each call to it does
// at most as many steps as objects it chooses plus the candidates that Adds made since).
//
// Thread-safety: none; the caller serialises every call (the layer keeps it under a mutex).
#ifndef TARNIX_SRC_LAYER_ADMISSION_POLICY_H_
#define TARNIX_SRC_LAYER_ADMISSION_POLICY_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnix {
namespace detail {

// A count-min sketch of 4-bit counters: four counters per key, all in one 64-byte block of the
// table, each in its own word; an increment raises only those of the four that are at the
// key's estimate. Halves every counter once 80 accesses per entry were counted (saturated or
// not).
class FrequencySketch {
 public:
  // A table for about `entries` distinct keys (16 counters per entry, at least one block).
  explicit FrequencySketch(uint64_t entries);
  // Counts `times` accesses of the key with this hash.
  void Increment(uint64_t hash, unsigned times = 1);
  // Asks the processor to fetch the key's block ahead of an Increment.
  void Prefetch(uint64_t hash) const;
  // The estimated accesses of the key since the last halvings (0 to 15).
  int Frequency(uint64_t hash) const;
  // Makes the table fit `entries` keys; the counts start again from zero.
  void Resize(uint64_t entries);
  uint64_t entries() const { return entries_; }

 private:
  void Halve();

  std::vector<uint64_t> table_;  // blocks of 8 words
  uint64_t blockMask_ = 0;       // blocks - 1 (a power of two)
  uint64_t entries_ = 0;
  uint64_t sampleSize_ = 0;  // accesses between halvings
  uint64_t additions_ = 0;   // accesses since the last halving (halved with the counters)
};

// The policy over the resident objects, each known by a handle that Add returns. Handles of
// objects that left are never mistaken for later ones (each carries a stamp of its slot), so
// a late Touch or Remove with an old handle does nothing.
//
// Lifecycle of a handle: Add -> resident (window, probation or protected) -> Choose may pick
// it (chosen: it still weighs, but is no victim again) -> Remove (gone) or Keep (resident
// again, at the recent end of the segment it was in). Remove works in every state.
class AdmissionPolicy {
 public:
  using Handle = uint64_t;
  static constexpr Handle kNone = 0;

  // A policy for objects whose weights add up to at most `capacity` (at least 1).
  explicit AdmissionPolicy(uint64_t capacity);

  // A new resident object of `weight` (at least 1) whose key hashes to `hash`; counts an
  // access of the key. Never chooses anything itself: call Choose after it.
  Handle Add(uint64_t hash, uint64_t weight);
  // `times` accesses of a resident object (a sample of one stands for `times`): counts them
  // and moves the object ahead. Stale: nothing.
  void Touch(Handle handle, unsigned times = 1);
  // Asks the processor to fetch what Touch reads for these handles (their nodes, then their
  // keys' sketch blocks), so that a batch of touches waits for its cache misses at once
  // rather than one after another. Changes nothing.
  void Prefetch(const Handle* handles, size_t n) const;
  // The object left, whatever the reason (also after Choose). Stale: nothing.
  void Remove(Handle handle);
  // Picks up to `max` objects to delete, so that the weight not chosen fits the capacity;
  // writes their handles to `out` and returns how many. Chosen objects stay resident until
  // Remove or Keep.
  size_t Choose(Handle* out, size_t max);
  // A chosen object could not be deleted (it is in use): it is resident again. Stale: nothing.
  void Keep(Handle handle);
  // Counts an access of a key that is not resident (a miss that builds nothing here).
  void RecordAccess(uint64_t hash) { sketch_.Increment(hash); }

  // The slot of a handle (for the caller's own per-object data), below slots().
  static uint32_t Slot(Handle handle) { return static_cast<uint32_t>(handle); }
  size_t slots() const { return nodes_.size(); }
  // True while the handle names a resident object (chosen or not).
  bool Resident(Handle handle) const;

  uint64_t capacity() const { return capacity_; }
  // The weight of the resident objects (chosen ones included).
  uint64_t weight() const { return total_; }
  // The weight of the chosen objects, not deleted yet.
  uint64_t chosenWeight() const { return chosen_; }
  uint64_t count() const { return count_; }
  // The frequency estimate of a key (for tests and the benchmark).
  int Frequency(uint64_t hash) const { return sketch_.Frequency(hash); }

 private:
  enum Region : uint8_t { kFree, kWindow, kProbation, kProtected, kChosen };
  // Slots 0 to 2 are the heads of the three lists (window, probation, protected).
  static constexpr uint32_t kHeads = 3;

  // 32 bytes on a 32-byte boundary: a Touch reads and writes one cache line of the policy's
  // nodes (and one of the sketch).
  struct alignas(32) Node {
    uint64_t hash = 0;
    uint64_t weight = 0;
    uint32_t prev = 0;
    uint32_t next = 0;
    uint32_t stamp = 0;
    Region region = kFree;
    Region from = kFree;  // for a chosen node: the region it was chosen from
    // Hit since it was last put at a recent end (window and protected only): set by Touch,
    // cleared by LinkLast.
    bool hit = false;
  };
  static_assert(sizeof(Node) == 32, "a node fills half a cache line");

  Node* Find(Handle handle);
  const Node* Find(Handle handle) const;
  static uint32_t HeadOf(Region region) { return static_cast<uint32_t>(region) - 1; }
  uint64_t& WeightOf(Region region);
  void Unlink(uint32_t index);
  void LinkLast(uint32_t index, Region region);  // at the recent end
  bool Empty(Region region) const { return nodes_[HeadOf(region)].next == HeadOf(region); }
  uint32_t First(Region region) const { return nodes_[HeadOf(region)].next; }  // least recent
  uint32_t Last(Region region) const { return nodes_[HeadOf(region)].prev; }   // most recent
  void FitProtected();
  // The least recent object of a list region that had no hit since it was put at the recent
  // end (moving those that had), or kNil when the region is empty.
  uint32_t Oldest(Region region);
  void ChooseNode(uint32_t index);
  bool Admit(uint64_t candidateHash, uint64_t victimHash);

  const uint64_t capacity_;
  const uint64_t windowMax_;
  const uint64_t protectedMax_;
  std::vector<Node> nodes_;
  std::vector<uint32_t> free_;
  uint64_t windowWeight_ = 0;
  uint64_t probationWeight_ = 0;
  uint64_t protectedWeight_ = 0;
  uint64_t chosen_ = 0;
  uint64_t total_ = 0;
  uint64_t count_ = 0;
  uint64_t random_ = 0x9e3779b97f4a7c15ull;
  FrequencySketch sketch_;
};

// A 64-bit hash of a key's bytes for the sketch (FNV-1a, then mixed).
uint64_t HashKey(const char* data, size_t size);

}  // namespace detail
}  // namespace tarnix

#endif  // TARNIX_SRC_LAYER_ADMISSION_POLICY_H_
