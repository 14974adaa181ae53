// Shared hits that write no line another core reads: a table of published objects by name,
// looked up without a lock, and per-thread lease counts, so that many threads taking and
// giving back shares of one hot name each write only a line of their own.
//
// Which objects. A shared object the layer built, with no maxAge or refreshAge and no ageing
// give-back. Such an object leaves the raw pool only by Invalidate, the layer's end, eviction
// to the pool's shared capacity (shared-capacity.h) or, with a maxIdle, an expiry pass once
// it has been idle that long, each of which unpublishes it first, so its shares need nothing
// of the raw pool but to keep it there. A box is in one bank at most, and one that eviction
// has marked (evictionSkipped) is not published until a give-back takes the mark. A slow hit
// (or the build) of such an object publishes it: the caller's raw share becomes the publication's,
// and the caller's lease a fast one. Later hits while the raw pool is open, the caller is
// inside none of its walks, holds no name through the layer, and no diagnostic of the pool
// but the statistics is on (RawAccess::QuietButCountingFor) are fast, and counted in the
// statistics as the raw hit would be; any other hit takes the raw pool's path as before. So
// the raw pool counts a published object as one share out (its contents report shows the
// name as before; a raw removal passes over it, as over any shared object) until it is
// unpublished.
//
// Idle time. A fast lease of an object with a maxIdle stores the time of its end beside its
// count (in the block's cell of the name, which the give-back writes anyway; a lease given
// back on another thread, in the name's movedEndNs) before it takes its count off; a lease
// of the raw path on a published object stamps the box at its end (ShareBox::EndLease). The
// layer's expiry passes (ExpireIdle, before the raw pass) unpublish an object with no lease
// out (the publication's raw share alone, the counts summing to 0) whose latest stamp is
// maxIdle old, as Retire does (with its barriers); the settle that gives the publication's share
// back tells the box the latest stamp (ShareBox::NoteFastEnd), so that the raw pass right after
// measures idle time from the last lease's end, not from the give-back, and deletes the object. A
// hit that comes between the test and the unpublish keeps its lease (step 3 below): then the raw
// pass finds the object in use, or the object is idle anew from that lease's end. Nothing else of
// the protocol changes: the expiry pass is one more retirer.
//
// Shape. One FastName per name ever published, made under its shard's mutex and kept until
// the table goes (so a reader may hold a pointer to it without protection), found through
// open-addressed arrays read with acquire loads, as in generation-table.h, by a hash of the
// name's bytes (whose top bits sit in the slot beside the record's address, so a probe reads
// only records whose bits match), its length and one comparison; a thread remembers the record
// of its last hit with the layer's ticket and compares a name with that one first. The lookup
// is no step of the protocol below: a record found any way is the name's. A FastName has two
// banks (an object published
// now, and one retired while leases of it are still out) and a number, unique among the
// names of every live table of the process. The lease counts are per thread, not per name:
// each thread owns a CountBlock (a cell per number: its two banks' counts and the last end
// of a lease counted there, in chunks of 1024 made at the thread's first hit on a number of
// the chunk), which only it writes, so a hit writes a line of its own however many names and
// threads there are, and a name costs 24 bytes in the block of each thread that ever hit it
// (instead of 16 lines of 64 bytes). A
// lease counts +1 in its thread's block; its give-back takes 1 off there when it goes back
// on a thread that owns that block, else (a lease moved to another thread) off the name's
// `moved` count, with a locked instruction. A single count may so be any integer; the sum
// over every block and `moved` is the number of leases out of the bank (plus hits between
// their two loads of current). Blocks are never freed: a thread's block goes to a free list
// when the thread ends (a pthread key's destructor, after its thread_local destructors) and
// the next new thread takes it over with its counts, so that leases out of it still sum
// right; a number is given out again only after its table went and its counts were zeroed.
//
// Plain counts. Only the owner writes a block, so a count changes by a load and a store,
// without a locked instruction, when the process could register for the kernel's expedited
// private memory barrier (membarrier(2)): the retiring side then runs that barrier, which
// makes every other running thread of the process execute a full memory barrier before it
// returns, where a locked instruction on the hit would have ordered each hit's store before
// its next load. Without it (an older kernel, a seccomp filter), and in the ThreadSanitizer
// build (which does not know the barrier and would not see the ordering it gives), counts
// change by sequentially consistent read-modify-writes and the barrier is a no-op; the
// protocol below holds for both.
//
// The protocol. `current` is 0 (nothing published) or (seq << 1 | bank), seq never reused. A
// bank's `state` is (seq << 3 | kRetired | kDone | kFree); a free bank has kFree. Every access
// to current and state is sequentially consistent; counts are as above. A bank goes through:
//   1. free:      state has kFree. Its counts may sum to non-zero only while late hitters
//                 (2b) of an earlier publication undo.
//   2. published: state = seq << 3 and current = seq << 1 | bank, both stored by Publish
//                 under the shard's mutex, the publisher's own count added first.
//                 2a. A hit loads current (c), adds 1 to its own count of c's bank (a compiler
//                     barrier after it), loads current again: equal to c, it holds a lease
//                     (and only then reads the record's type and value).
//                 2b. Otherwise it takes its 1 off the same count and settles (4) the bank.
//                 A give-back takes its 1 off, then settles (4).
//   3. retired:   Retire (or RetireBox, ExpireIdle, RetireAll) stores current = 0 under the
//                 shard's mutex; runs the barrier (B1);
//                 stores kRetired into the state; runs the barrier again (B2); settles. From
//                 the first store on, no hit validates against this publication.
//   4. settling:  whoever took a count off (a give-back, an undo) and the retirer load the
//                 state; when it is retired and not done, they issue a full fence (where counts are
//                 plain stores; locked counts need none), sum the bank's counts over every block
//                 and `moved`, and at a sum of 0 compare-and-swap the state from what they loaded
//                 to it | kDone. The one whose swap succeeds stores kFree (from then on Publish may
//                 use the bank again) and gives the publication's raw share back (the object goes
//                 then if it was invalidated and this was its last share). That give-back, as every
//                 give-back of a share, takes the box's eviction mark under the entry lock
//                 (ShareSpec::DetachObject) and then runs eviction again, so an object that
//                 eviction kept for its fast leases goes with the last of them if the policy
//                 still chooses it (the settle in the evictor's own RetireBox leaves the
//                 mark: the evictor deletes next).
// Why it holds. (a) A lease validated in 2a added its count before its second load, which
// read current before Retire's store of 0. The barrier B1 runs a full fence on the hitter's
// processor after that store (or the hitter was not running, which drains it too): if the
// fence came before the count's store, the second load came after the fence and read 0; so
// the count is visible to all before B1 returns, and kRetired, which every summer loads
// first, is stored after it. So a sum sees every validated lease's +1; the -1s it misses only
// make it larger. Every -1 belongs to a validated +1, and a hit's undo to its own +1 in the
// same count; so a sum is never below the number of leases out, and a sum of 0 means none is
// out: no bank is done while a lease of it is out. (b) The last count taken off a retired
// bank is seen by a settler: a taker whose state load missed kRetired had its processor
// fenced by B2 before that load (so its -1 was visible before B2 returned and the retirer's
// sum, after B2, sees it) or after it (then its load came after B2's start, after kRetired
// was stored, and saw it: no miss). Takers that do see kRetired fence before summing, so of
// two such, the later summer sees the other's -1. (c) The swap compares the whole state, seq
// included, so a settler that loaded the state of an earlier publication of the bank cannot
// mark a later one done. (d) Exactly one swap from a given retired state succeeds. A barrier
// that fails (not expected once registered) keeps the object (safe; logged): when B1 fails,
// the bank stays unpublished and is never marked retired or settled, so its share is never
// given back; when B2 fails, the bank is retired but its retirer does not settle it, and a
// later give-back that sees kRetired may still do so, which is safe by (a). (e) Eviction deletes a
// published object only after its publication's share went back, which (a) puts after its
// last fast lease: the evictor holds a raw share of its own, marks the box, retires its
// publication (RetireBox), and only then gives its share back with ForgetAndDelete, which
// deletes at a count of zero; a hit that validated before the retire holds a fast lease, so
// the settle is not done and the publication's share still counts. Publish checks the mark
// under the shard's mutex, which the evictor takes after setting it, so no box is published
// again behind the evictor's back. src/layer/fast-eviction.pml checks this part with Spin.
// src/layer/fast-shares.pml checks these steps with Spin, with store buffers for the plain
// counts and the barrier as the fence it runs on each processor.
//
// Locks: a shard's mutex guards its arrays and names and orders Publish and Retire of its
// names; under it only the process-wide block registry's mutex is taken (a new name's
// number; lock order shard, then registry). Publish reads the generation table, which takes
// no lock to read. The raw pool is called with no lock of this table held (a settle's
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
#include <new>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "tarnix/pool.h"

// A test's view of the idle stamps: called by a fast give-back of an object that expires by
// idle time right after its count went off (its end stamped before), before it settles, with
// the name's record. A weak reference, left undefined by the library and defined by a test
// (tests/fast_shares_idle_stamp_test.cpp), so that without it the step costs one test of a
// constant address; it may call the pool (not from inside a walk).
extern "C" void tarnix_fast_idle_given_back(const void* record)
    __attribute__((weak, visibility("default")));

namespace tarnix {
namespace detail {

class GenerationTable;

struct CountBlock;

struct FastBank {
  static constexpr uint64_t kRetired = 1;
  static constexpr uint64_t kDone = 2;
  static constexpr uint64_t kFree = 4;
  static constexpr int kSeqShift = 3;
  std::atomic<uint64_t> state{kDone | kFree};
  // The publication's raw share (its box): written by Publish while the bank is free, before
  // it is published; read by a validated hit and by the settler whose swap succeeds, before
  // that settler frees the bank.
  ShareBox* box = nullptr;
  // The box was deleted by the raw pool's teardown while published (a raw pool destroyed
  // before its layer): there is no share to give back. Set by the box's destructor.
  std::atomic<bool> orphaned{false};
};

// What a hit reads of a name is on its first line (and the name's bytes, the banks' boxes
// and states on the second), so that a hit on one of many names misses on two lines of it
// and never reads the box.
struct alignas(64) FastName {
  FastName(std::string_view n, uint64_t h, uint32_t number, ResourcePool& r)
      : hash(h), number(number), size(static_cast<uint32_t>(n.size())), name(n), raw(r) {}
  std::atomic<uint64_t> current{0};
  const uint64_t hash;
  const uint32_t number;  // where its counts are in every thread's block
  const uint32_t size;
  // Each bank's box's type and value address, and whether it expires by idle time: written
  // by Publish while the bank is free, read by a validated hit and its give-back.
  struct Hot {
    const std::type_info* type = nullptr;
    const void* value = nullptr;
  } hot[2];
  bool idles[2] = {false, false};
  // Each bank's box's admission-policy handle (0 in a pool without a capacity), written with
  // hot: a bounded pool's hit records it from the line of the name's bytes, which it reads.
  uint64_t handles[2] = {0, 0};
  const std::string name;
  FastBank bank[2];
  ResourcePool& raw;     // where the publications' raw shares go back
  uint64_t lastSeq = 0;  // guarded by the shard's mutex
  // The counts of leases given back on a thread that does not own the block they counted in,
  // and the latest end of such a lease of an object that expires by idle time (ns).
  std::atomic<int64_t> moved[2] = {{0}, {0}};
  std::atomic<int64_t> movedEndNs{0};
};

class FastShares {
 public:
  explicit FastShares(ResourcePool& raw);
  // Gives the names' numbers back (their counts zeroed). REQUIRES: no hit, publication or
  // give-back of this table runs or comes later (the layer's end, after RetireAll).
  ~FastShares();
  FastShares(const FastShares&) = delete;
  FastShares& operator=(const FastShares&) = delete;

  // True once anything was ever published (spares the lookup until then).
  bool any() const { return any_.load(std::memory_order_relaxed); }

  // A fast hit on `name` for an object of `type`: fills the lease's fast fields and spec and
  // returns the value's address (the box's valueAddress), or null (nothing published, another type:
  // take the slow path). `ticket` is the layer's (live-layers.h): the calling thread remembers
  // the record of its last hit with it, and a hit on the same name of the same layer next
  // compares the name with that record's and skips the hash and the probe (a thread that hits
  // one hot name again and again). REQUIRES: RawAccess::QuietFor(raw) was true just before; the
  // caller holds no name. Defined (inline) in fast-shares.cpp, where Pool::FastShare calls it.
  inline const void* Hit(std::string_view name, const std::type_info& type, ShareLease& lease,
                         uint64_t ticket);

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
  // Unpublishes `box` if it is what `name` has published now (eviction, which has marked the
  // box and holds a raw share of it); its publication's share goes back now if no fast lease
  // is out, else with the last one (which then runs eviction again). Does not evict itself.
  void RetireBox(std::string_view name, const ShareBox* box);
  // Retires every name (the layer's end). A publication with a lease still out (which its
  // owner must never use or give back after this) keeps its raw share.
  void RetireAll() noexcept;

  // A fast lease goes back.
  static void Release(ShareLease& lease) noexcept;
  // Release past its usual case (a lease moved to another thread, or of an object that
  // expires by idle time).
  __attribute__((noinline)) static void ReleaseSlowly(FastName& node, int bank,
                                                      const CountBlock* block,
                                                      CountCell* cell) noexcept;
  // The admission-policy handle of a fast lease's object (0: none).
  static uint64_t HandleOf(const ShareLease& lease) { return lease.fast->handles[lease.bank]; }

  // For ~Pool's account of what is still out: calls visit(box, leases) for each bank that
  // holds a publication's raw share (published, or retired with leases still out), with the
  // fast leases of it not given back (step 4's sum). REQUIRES: no hit, publication or
  // give-back of this table runs meanwhile (the layer's end, before RetireAll).
  void ForEachPublication(const std::function<void(const ShareBox*, int64_t)>& visit);

  // The fast part of an expiry pass at `nowNs`: unpublishes every published object that
  // expires by idle time, has no lease out and has been idle for its maxIdle, and gives its
  // raw share back (telling the box when its last fast lease ended), so that the raw pool's
  // pass that follows deletes it. Calls the raw pool.
  // REQUIRES: the raw pool is open and the caller is inside none of its walks.
  void ExpireIdle(int64_t nowNs) noexcept;

 private:
  static constexpr size_t kShards = 16;
  static constexpr unsigned kFirstLog2 = 4;  // a shard's first array: 16 slots
  // A shard's open-addressed array of records, one word a slot: 0 (empty), or a record's
  // address with the record's number and the top two bits of its name's hash in the bits the
  // address leaves free. A record is aligned to a cache line and lies below 2^48 (a record
  // elsewhere is not made), so its address takes bits 6 to 47; the number (below 2^20) takes
  // bits 0 to 5 and 48 to 61, the hash's bits 62 and 63. So a probe reads a record only when
  // those hash bits match (three in four others are passed over), and a hit computes its count
  // cell's place from the slot and asks for that line while the record's is on its way. The
  // array is aligned to a cache line, and a shard names its current array by one word: its
  // address with the log2 of its size in the low six bits, so that a lookup loads the array's
  // place and size at once.
  static_assert(sizeof(uintptr_t) == 8, "a slot keeps a number and hash bits beside an address");
  static constexpr uintptr_t kAddressBits = ((uintptr_t{1} << 48) - 1) & ~uintptr_t{63};
  static constexpr int kNumberHighShift = 48 - 6;  // number bits 6..19 to word bits 48..61
  static constexpr uintptr_t kTagBits = uintptr_t{3} << 62;
  static constexpr uintptr_t kSizeBits = 63;
  static constexpr size_t kSlotsAlign = 64;
  using Slot = std::atomic<uintptr_t>;
  static constexpr uintptr_t SlotWord(uintptr_t address, uint32_t number, uint64_t hash) {
    const uintptr_t n = number;
    return address | (n & 63) | (n & ~uintptr_t{63}) << kNumberHighShift | (hash & kTagBits);
  }
  static constexpr uint32_t NumberOf(uintptr_t word) {
    return static_cast<uint32_t>((word & 63) | (word & ~kTagBits) >> 48 << 6);
  }
  struct FreeSlots {
    void operator()(Slot* slots) const noexcept {
      ::operator delete(slots, std::align_val_t{kSlotsAlign});
    }
  };
  using Slots = std::unique_ptr<Slot[], FreeSlots>;
  // An array of 2^log2 empty slots. Throws std::bad_alloc.
  static Slots MakeSlots(unsigned log2);
  struct alignas(64) Shard {
    std::mutex mutex;  // guards every change below and every Publish and Retire of its names
    // The current array and its size (above); 0 until the shard's first name. Stored with
    // release after the array is filled, loaded with acquire.
    std::atomic<uintptr_t> table{0};
    std::vector<Slots> arrays;  // every array the shard ever had (readers may be in any)
    std::vector<std::unique_ptr<FastName>> names;
  };
  static size_t Start(uint64_t hash, size_t mask) { return (hash / kShards) & mask; }
  // The record of `name` in the array `table` names (a Shard's table word, not 0), or null;
  // `number` receives the record's number.
  static inline FastName* Find(uintptr_t table, std::string_view name, uint64_t hash,
                               uint32_t& number);
  static void Place(uintptr_t table, FastName* node);
  // Null when the process has no number left for a new name (it is not published then).
  FastName* FindOrInsert(Shard& shard, std::string_view name, uint64_t hash);
  // The step 4 of the protocol for `bank` of `node`; without `evict`, the winner's give-back
  // leaves the box's eviction mark alone (and so runs no eviction).
  static void Settle(FastName& node, int bank, bool evict = true) noexcept;
  // The sum of the bank's counts over every block and `moved` (step 4's sum), and the
  // latest end stamped by a lease of the name.
  static int64_t Sum(const FastName& node, int bank) noexcept;
  static int64_t LastEnd(const FastName& node) noexcept;
  // The idle test of the expiry pass, in one walk over the blocks: true when no lease of the
  // name ended after `notAfter` and the bank's counts sum to 0 (as LastEnd and Sum would tell,
  // read once each; the walk stops at the first later end).
  static bool IdleAndUnused(const FastName& node, int bank, int64_t notAfter) noexcept;
  // Fetches ahead the lines the idle test of a name reads: its record's (kRecord), or its
  // box's and its cell in every thread's block (kCells; reads the record).
  enum class Ahead { kRecord, kCells };
  static void FetchForIdleTest(const FastName& node, Ahead what) noexcept;
  static void GiveBack(ResourcePool& raw, ShareSpec spec) noexcept;
  // Retire and RetireBox: unpublishes the name's object (only when it is `box`, if given),
  // then the rest of step 3 and the settle, with no lock held.
  void RetireNamed(std::string_view name, const ShareBox* box, bool evict);
  // REQUIRES: the shard's mutex. The first store of step 3; returns the bank or -1.
  static int UnpublishLocked(FastName& node);
  // The rest of step 3 for banks unpublished by UnpublishLocked: B1, kRetired, B2. False
  // when a barrier failed (the banks stay unpublished and are never settled).
  static bool MarkRetired(FastName* const* nodes, const int* banks, size_t n) noexcept;

  ResourcePool& raw_;
  std::atomic<bool> any_{false};
  std::array<Shard, kShards> shards_;
};

}  // namespace detail
}  // namespace tarnix

#endif  // TARNIX_SRC_LAYER_FAST_SHARES_H_
