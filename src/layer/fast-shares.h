// Shared hits that write no line another core reads: a table of published objects by name,
// looked up without a lock, and per-slot lease counts, so that many threads taking and giving
// back shares of one hot name each write only a count line of their own.
//
// Which objects. A shared object the layer built, with no maxAge or refreshAge and no ageing
// give-back, in a pool without a shared capacity. Such an object leaves the raw pool only by
// Invalidate, the layer's end or, with a maxIdle, an expiry pass once it has been idle that
// long, so its shares need nothing of the raw pool but to keep it there. A slow hit (or the
// build) of such an object publishes it: the caller's raw share becomes the publication's,
// and the caller's lease a fast one. Later hits while the raw pool is open, the caller is
// inside none of its walks, holds no name through the layer, and no diagnostic of the pool
// but the statistics is on (RawAccess::QuietButCountingFor) are fast, and counted in the
// statistics as the raw hit would be; any other hit takes the raw pool's path as before. So
// the raw pool counts a published object as one share out (its contents report shows the
// name as before; a raw removal passes over it, as over any shared object) until it is
// unpublished.
//
// Idle time. A fast lease of an object with a maxIdle stores the time of its end in its count
// slot's line (a line the give-back writes anyway) before it takes its count off; a lease of
// the raw path on a published object stamps the box at its end (ShareBox::EndLease). The
// layer's expiry passes (ExpireIdle, before the raw pass) unpublish an object with no lease
// out (the publication's raw share alone, every slot's count 0) whose latest stamp is maxIdle
// old, as Retire does; the settle that gives the publication's share back tells the box the
// latest stamp (ShareBox::NoteFastEnd), so that the raw pass right after measures idle time
// from the last lease's end, not from the give-back, and deletes the object. A hit that comes
// between the test and the unpublish keeps its lease (step 3 below): then the raw pass finds
// the object in use, or the object is idle anew from that lease's end. Nothing else of the
// protocol changes: the expiry pass is one more retirer.
//
// Shape. One FastName per name ever published, made under its shard's mutex and kept until
// the table goes (so a reader may hold a pointer to it without protection), found through
// open-addressed arrays read with acquire loads, as in generation-table.h. A FastName has two
// banks (an object published now, and one retired while leases of it are still out) and
// kFastSlots count lines; line s holds slot s's count of each bank. A thread uses the slot
// its first fast share was given (round robin); a lease remembers the bank and slot it
// counted in and takes its count off the same slot, on whichever thread it goes back.
//
// The protocol. `current` is 0 (nothing published) or (seq << 1 | bank), seq never reused. A
// bank's `state` is (seq << 3 | kRetired | kDone | kFree); a free bank has kFree. Every load and
// store and read-modify-write below is sequentially consistent. A bank goes through:
//   1. free:      state has kFree. Its counts may be non-zero only while late hitters (2b)
//                 of an earlier publication undo.
//   2. published: state = seq << 3 and current = seq << 1 | bank, both stored by Publish
//                 under the shard's mutex, the publisher's own count added first.
//                 2a. A hit loads current (c), adds 1 to its slot's count of c's bank, loads
//                     current again: equal to c, it holds a lease (and only then reads the
//                     bank's box).
//                 2b. Otherwise it takes its 1 off the same slot and settles (4) the bank.
//   3. retired:   Retire (under the shard's mutex) stores current = 0 first, then kRetired
//                 into the state, then settles. From the first store on, no hit validates
//                 against this publication (2a loads current after it, sees 0 or another
//                 seq), so the count of leases out can only fall.
//   4. settling:  whoever took a count off (a give-back, an undo) and the retirer load the
//                 state; when it is retired and not done, they sum the bank's counts over
//                 every slot, and at a sum of 0 compare-and-swap the state from what they
//                 loaded to it | kDone. The one whose swap succeeds copies the bank's spec,
//                 stores kFree (from then on Publish may use the bank again), and gives the
//                 publication's raw share back (the object goes then if it was invalidated
//                 and this was its last share).
// Why it holds. (a) A lease validated in 2a added its count before its second load, which
// came before Retire's store of 0; so any sum taken after that store sees the count until the
// lease takes it off: no bank is done while a lease of it is out. Counts per slot are never
// negative (a count goes off the slot it went on), so a sum of 0 means every slot read 0.
// (b) The last count taken off a retired bank is seen by a settler: if its taker loads the
// state before kRetired was stored, its decrement came before the retirer's sum, which then
// sees it; otherwise the taker sees kRetired and sums after its decrement itself. (c) The
// swap compares the whole state, seq included, so a settler that loaded the state of an
// earlier publication of the bank cannot mark a later one done. (d) Exactly one swap from a
// given retired state succeeds. src/layer/fast-shares.pml checks these steps with Spin.
//
// Locks: a shard's mutex guards its arrays and names and orders Publish and Retire of its
// names; nothing else is taken under it (Publish reads the generation table, which takes no
// lock to read). The raw pool is called with no lock of this table held (a settle's
// give-back may run the expiry pass, and with it the destructors of pooled objects).
#ifndef TARNIX_SRC_LAYER_FAST_SHARES_H_
#define TARNIX_SRC_LAYER_FAST_SHARES_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "tarnix/pool.h"

namespace tarnix {
namespace detail {

class GenerationTable;

constexpr size_t kFastSlots = 16;

// One slot's counts of a name's two banks, on a line of its own, and when the last fast lease
// counted in it of an object that expires by idle time ended (timeget()'s clock, in ns).
struct alignas(64) FastSlot {
  std::atomic<int64_t> count[2] = {{0}, {0}};
  std::atomic<int64_t> lastEndNs{0};
};

struct FastBank {
  static constexpr uint64_t kRetired = 1;
  static constexpr uint64_t kDone = 2;
  static constexpr uint64_t kFree = 4;
  static constexpr int kSeqShift = 3;
  std::atomic<uint64_t> state{kDone | kFree};
  // The publication's raw share (its box): written by Publish while the bank is free, before
  // it is published; read by a validated hit and by the settler whose swap succeeds, before
  // that settler frees the bank.
  ShareSpec spec;
  ShareBox* box = nullptr;
  // The box was deleted by the raw pool's teardown while published (a raw pool destroyed
  // before its layer): there is no share to give back. Set by the box's destructor.
  std::atomic<bool> orphaned{false};
};

struct FastName {
  FastName(std::string_view n, size_t h, ResourcePool& r) : name(n), hash(h), raw(r) {}
  const std::string name;
  const size_t hash;
  ResourcePool& raw;  // where the publications' raw shares go back
  alignas(64) std::atomic<uint64_t> current{0};
  FastBank bank[2];
  uint64_t lastSeq = 0;  // guarded by the shard's mutex
  FastSlot slots[kFastSlots];
};

class FastShares {
 public:
  explicit FastShares(ResourcePool& raw) : raw_(raw) {}
  FastShares(const FastShares&) = delete;
  FastShares& operator=(const FastShares&) = delete;

  // True once anything was ever published (spares the lookup until then).
  bool any() const { return any_.load(std::memory_order_relaxed); }

  // A fast hit on `name` for an object of `type`: fills the lease's fast fields and spec and
  // returns the box, or null (nothing published, another type: take the slow path).
  // REQUIRES: RawAccess::QuietFor(raw) was true just before; the caller holds no name.
  ShareBox* Hit(std::string_view name, const std::type_info& type, ShareLease& lease);

  // Publishes `lease`'s object (a slow hit or a build of `name` at generation `generation`)
  // if the name has nothing published, a bank is free, the name's generation is still the
  // box's and the box is not invalidated: the lease's raw share becomes the publication's
  // and the lease a fast one. Otherwise nothing changes. May throw std::bad_alloc (nothing
  // changed then).
  void Publish(std::string_view name, GenerationTable& generations, ShareLease& lease);

  // Unpublishes the name's object (Invalidate); it goes back to the raw pool with its last
  // lease. Calls the raw pool (the expiry pass, when it was the last share of an invalidated
  // object).
  void Retire(std::string_view name);
  // Retires every name (the layer's end). A publication with a lease still out (which its
  // owner must never use or give back after this) keeps its raw share.
  void RetireAll() noexcept;

  // A fast lease goes back.
  static void Release(ShareLease& lease) noexcept;

  // The fast part of an expiry pass at `nowNs`: unpublishes every published object that
  // expires by idle time, has no lease out and has been idle for its maxIdle, and gives its
  // raw share back (telling the box when its last fast lease ended), so that the raw pool's
  // pass that follows deletes it. Calls the raw pool.
  // REQUIRES: the raw pool is open and the caller is inside none of its walks.
  void ExpireIdle(int64_t nowNs) noexcept;

 private:
  static constexpr size_t kShards = 16;
  static constexpr size_t kFirstSize = 16;
  struct Slots {
    explicit Slots(size_t size) : mask(size - 1), slot(new std::atomic<FastName*>[size]) {
      for (size_t i = 0; i < size; ++i) slot[i].store(nullptr, std::memory_order_relaxed);
    }
    const size_t mask;
    const std::unique_ptr<std::atomic<FastName*>[]> slot;
  };
  struct alignas(64) Shard {
    std::mutex mutex;  // guards every change below and every Publish and Retire of its names
    std::atomic<Slots*> current{nullptr};
    std::vector<std::unique_ptr<Slots>> arrays;
    std::vector<std::unique_ptr<FastName>> names;
  };
  static size_t Hash(std::string_view name) { return std::hash<std::string_view>{}(name); }
  static size_t Start(size_t hash, size_t mask) { return (hash / kShards) & mask; }
  static FastName* Find(const Slots& slots, std::string_view name, size_t hash);
  static void Place(Slots& slots, FastName* node);
  FastName& FindOrInsert(Shard& shard, std::string_view name, size_t hash);
  // The step 4 of the protocol for `bank` of `node`.
  static void Settle(FastName& node, int bank) noexcept;
  // The latest lastEndNs of the node's slots.
  static int64_t LastEnd(const FastName& node);
  static void GiveBack(ResourcePool& raw, ShareSpec spec) noexcept;
  // REQUIRES: the shard's mutex. Steps 3 up to the settle; returns the bank to settle or -1.
  static int UnpublishLocked(FastName& node);

  ResourcePool& raw_;
  std::atomic<bool> any_{false};
  std::array<Shard, kShards> shards_;
};

}  // namespace detail
}  // namespace tarnix

#endif  // TARNIX_SRC_LAYER_FAST_SHARES_H_
