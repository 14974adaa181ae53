// The typed layer's private state and helpers, shared by its source units: name checks,
// deadlines, the names it files objects under, the generations of invalidated names, the
// groups of CheckOutOneOf, and the per-thread record of the names a thread holds.
#ifndef TARNIX_SRC_LAYER_LAYER_STATE_H_
#define TARNIX_SRC_LAYER_LAYER_STATE_H_

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "layer/fast-shares.h"
#include "layer/generation-table.h"
#include "layer/lease-census.h"
#include "layer/live-layers.h"
#include "layer/shared-capacity.h"
#include "platform/wait-gate.h"
#include "tarnix/pool.h"

namespace tarnix {
namespace detail {

// The byte the layer puts between a name and a generation or slot number.
constexpr char kSeparator = '\x1f';

// False when `text` has neither a NUL nor the separator; true when it may have one. Names of
// 8 to 16 bytes are tested for any byte below 0x20 (a superset: other control bytes answer
// true too, and CheckNameSlowly's exact searches then pass them); other lengths exactly.
inline bool MayHoldReservedByte(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHighs = 0x8080808080808080u;
  constexpr uint64_t kSeparators = kOnes * static_cast<unsigned char>(kSeparator);
  const auto anyZero = [](uint64_t word) { return ((word - kOnes) & ~word & kHighs) != 0; };
  const auto reservedIn = [&](const char* at) {
    uint64_t word;
    std::memcpy(&word, at, 8);
    return anyZero(word) || anyZero(word ^ kSeparators);
  };
  const char* at = text.data();
  size_t left = text.size();
  if (left >= 8 && left <= 16) {
    // Most names: the first and the last eight bytes (overlapping for fewer than 16), in one
    // test each: a byte below 0x20 leaves its high bit set in (word - 0x20 of each byte) and
    // clear in word (exact for bounds up to 0x80: no borrow reaches a byte above it).
    uint64_t head, tail;
    std::memcpy(&head, at, 8);
    std::memcpy(&tail, at + left - 8, 8);
    constexpr uint64_t kBelow = kOnes * 0x20;
    return (((head - kBelow) & ~head) | ((tail - kBelow) & ~tail)) & kHighs;
  }
  if (left >= 8) {
    for (; left > 8; at += 8, left -= 8) {
      if (reservedIn(at)) return true;
    }
    // The last eight bytes, which overlap the word before unless the size is a multiple of 8.
    return reservedIn(text.data() + text.size() - 8);
  }
  bool reserved = false;
  for (; left > 0; ++at, --left) reserved |= *at == '\0' || *at == kSeparator;
  return reserved;
}

// The calling thread's GetMyThreadID(), kept in a thread-local word of the layer's own, so that
// a checkout and its give-back read it without a call into the platform library. Zero until
// the thread's first read; trivially destructible, so it is there for leases given back while
// the thread ends.
extern __thread int64_t t_layerThreadId __attribute__((tls_model("initial-exec")));
inline int64_t MyThreadId() {
  int64_t id = t_layerThreadId;
  if (__builtin_expect(id == 0, 0)) {
    id = GetMyThreadID();
    t_layerThreadId = id;
  }
  return id;
}

// CheckName's refusals, and its check of a long name (two searches, which say which byte it
// was).
std::string_view CheckNameSlowly(const Name& given, const char* call);

// The name's text; throws kBadName for a null name or one the layer cannot file under its
// own text. A short name is tested in one pass, eight bytes at a time, inline (forced: GCC
// otherwise calls it out of line from the checkout's hit).
__attribute__((always_inline)) inline std::string_view CheckName(const Name& given,
                                                                 const char* call) {
  const std::string_view name = given.view();
  if (__builtin_expect(!given.null() && name.size() <= 64 && !MayHoldReservedByte(name), 1)) {
    return name;
  }
  return CheckNameSlowly(given, call);
}

// Appends `name` to `out` as messages show it: bytes below 0x20 (NUL included) and 0x7f as
// \xNN.
void AppendEscaped(std::string& out, std::string_view name);

// "tarnix: CALL('NAME'): TEXT" for error messages; bytes of the name below 0x20 (NUL
// included) and 0x7f show as \xNN, so that what() holds the whole name.
std::string Describe(const char* call, std::string_view name, const char* text);

[[noreturn]] void Throw(Errc code, const char* call, std::string_view name, const char* text);

// Gives back a share that the acquire will not hand out (wrong type, stale generation), or a
// publication's, running the expiry pass if it was the last lease of an invalidated object,
// and eviction if the give-back took the box's eviction mark (ShareSpec::evictAgain).
void GiveShareBack(ResourcePool& raw, ShareSpec& spec);
// Runs eviction once more (a give-back took a box's eviction mark); logs what it throws.
void EvictAgain(SharedCapacity& capacity, ResourcePool& raw) noexcept;

// The type's name as written in the source ("std::vector<int>"), or its mangled name when it
// cannot be demangled.
std::string TypeName(const std::type_info& type);

// kTypeMismatch: "the name holds an object of type HELD, not ASKED".
[[noreturn]] void ThrowMismatch(const char* call, std::string_view name, const std::type_info& held,
                                const std::type_info& asked);

// After the raw pool answered RP_UNAVAILABLE: kClosed when the raw pool is closed; otherwise
// the call came from inside one of the pool's own walks (a destructor or IsExpired that the
// expiry pass or a removal runs, a log sink during the contents report), where the raw pool
// refuses every call: kRefused.
[[noreturn]] void ThrowUnavailable(ResourcePool& raw, const char* call, std::string_view name);

// `wait` from now on timeget()'s clock (a wait of zero or less gives now: one attempt).
TimeValue DeadlineAfter(std::chrono::nanoseconds wait);

// The pool's counts of what the CheckOutOneOf duties did, for DutyStatistics() and Metrics():
// every event is rare (a deletion, a failed validation, a long hold, a wait that ran out), so
// each is one relaxed atomic add by the thread that saw it; a checkout that finds a usable
// object writes none of them.
struct DutyCounts {
  std::atomic<uint64_t> validationRejected{0};  // validate returned false
  std::atomic<uint64_t> validationThrew{0};     // validate threw
  std::atomic<uint64_t> lifetimeEnded{0};       // deleted past maxLifetime (give-back or found)
  std::atomic<uint64_t> idleDeleted{0};         // deleted by the idle timeout
  std::atomic<uint64_t> discarded{0};           // deleted by the holder's Discard
  std::atomic<uint64_t> longHolds{0};           // checkouts logged as held too long
  std::atomic<uint64_t> waitTimeouts{0};        // TryCheckOutOneOf calls that got nothing
  // Gauges, changed under a group's mutex as the group's own counts change: objects (at a
  // build or a deletion) and callers in the waiting part of TakeSlot (Group::inside).
  std::atomic<int64_t> objects{0};
  std::atomic<int64_t> waiting{0};
  static void Add(std::atomic<uint64_t>& count) { count.fetch_add(1, std::memory_order_relaxed); }
  static void Change(std::atomic<int64_t>& gauge, int64_t by) {
    gauge.fetch_add(by, std::memory_order_relaxed);
  }
};

// The objects of CheckOutOneOf under one name: `limit` slots, each filed as an exclusive
// name of its own ("name", 0x1f, the slot number). The group's books say which slots are free
// with an object (idle, most recently returned last), free without one (empty) and, by
// omission, taken; a checkout takes a slot off the books before it locks the slot's name, so
// no two threads ever lock one slot through the layer.
//
// Hand-off. In a group that is not fair, a caller that finds no free slot sleeps on `cv`
// until one is on the books, and a give-back puts its slot there and wakes one sleeper;
// whoever looks first takes it, a woken sleeper or a newcomer (`sleepers` counts them).
//
// Fair hand-off (ConnectionOptions::fair). Callers that find no free slot queue in arrival
// order, and a slot given back goes straight to the first of them, never back on the books
// while anyone waits, so no later arrival can take it first. Under `mutex`, a waiter is in one
// of three states:
//   1. queued:  in `waiters`, granted false. An arrival becomes queued when the queue is not
//               empty or no slot is free (so that it never passes a waiter).
//   2. granted: taken off the queue by the thread that gives a slot back, which sets its slot
//               and granted and signals its condition variable before it lets the mutex go.
//               The slot is the waiter's from then on: it is served even if its time has run
//               out meanwhile (it sees granted before it looks at the clock).
//   3. gone:    its time ran out while queued: it takes itself off the queue and returns
//               empty. It was never granted, so no slot is lost.
// A taken slot moves: taken -> (give-back) granted to the queue's head, or onto idle/empty
// when nobody waits. Hence: `waiters` is not empty => idle and empty are both empty. A waiter's
// record (with its condition variable) lives on its own stack, and is signalled only under
// `mutex` while it is queued, so it is never signalled after it has left. That is all the
// protocol is: one mutex, a queue, one condition variable per waiter; src/layer/fair-handoff.pml
// models it (the order, no slot lost, nobody left waiting). Each step (a slot taken off the
// books, a caller queued, granted or gone) is reported under `mutex` through queue-events.h,
// by which the connection torture test checks the order of real runs.
//
// Duties (ConnectionOptions) are fixed at construction. `slots` keeps per slot its build time,
// when it went free, and its current checkout (holder thread, since when): changed under
// `mutex` only; the thread that has a slot taken reads its build time without it.
//
// Lock order: a shard of Pool::State::groups, then `mutex`. Nothing else is taken under
// `mutex`, and no call of the raw pool or of the host (factory, validation, log) runs under it.
struct Group {
  Group(std::string_view name, int slots, const std::type_info& made, const GroupDuties* given,
        DutyCounts& counts);

  const std::string base;
  DutyCounts& counts;  // the pool's (Pool::State::dutyCounts), which outlives the group
  const int limit;
  const std::type_info* const type;

  // The duties, as given by the call that made the group.
  std::function<bool(UniqueBox*)> validate;
  const int64_t maxLifetimeNs;
  const int64_t idleTimeoutNs;
  const int64_t holdWarningNs;
  const int minIdle;
  const bool fair;
  const bool timed;  // any duty that needs the clock

  struct Waiter {
    std::condition_variable cv;
    int slot = -1;
    bool hasObject = false;
    bool granted = false;
  };
  struct SlotRecord {
    int64_t builtNs = 0;      // when its object was built
    int64_t freeSinceNs = 0;  // when it went back on idle
    int64_t holder = 0;       // thread of the current checkout
    int64_t heldSinceNs = 0;  // start of the current checkout
    bool out = false;         // checked out (handed to a caller)
    bool warned = false;      // the current checkout was logged as held too long
  };

  std::mutex mutex;             // guards what follows
  std::vector<int> idle;        // free slots with an object
  std::vector<int> empty;       // free slots without one (fewer than limit objects exist)
  std::deque<Waiter*> waiters;  // queued callers, first arrival first (fair groups)
  std::condition_variable cv;   // signalled when a slot goes on the books (other groups)
  int sleepers = 0;             // callers asleep on cv
  // Set by ~Pool: waiters leave with kClosed. `inside` counts the callers in the waiting part
  // of TakeSlot, until they have let go of everything of the pool; ~Pool waits on `left` for
  // it to reach zero before the group goes.
  bool closed = false;
  int inside = 0;
  std::condition_variable left;
  std::vector<SlotRecord> slots;
  int objects = 0;  // slots with an object, free or taken

  // What a give-back leaves its thread to do once the mutex is let go.
  struct GiveBackNotes {
    std::vector<int> expired;        // slots past the idle timeout, to delete and free
    std::vector<std::string> lines;  // long holds to log
  };

  std::string SlotName(int slot) const;
  // True when `given` (null: none) agrees with the duties this group was made with.
  bool Agrees(const GroupDuties* given) const;
  // Puts a taken slot back: to the first waiter, or on the books. `lost`: the slot's object
  // was counted and is gone. `now`: when (0 for a group without timed duties). With `notes`,
  // notes a checkout held too long, and takes the idle objects past the idle timeout off the
  // books (for the caller to delete, then free with Free(slot, false, false, 0, nullptr)).
  void Free(int slot, bool hasObject, bool lost, int64_t now, GiveBackNotes* notes);
  // REQUIRES: mutex held. Takes slots past the idle timeout off the idle list (oldest first)
  // into `expired`, as long as more than minIdle objects remain.
  void TakeExpiredLocked(int64_t now, std::vector<int>& expired);
  // REQUIRES: mutex held. Checkouts held past holdWarning and not yet logged: marks them and
  // adds a line each to `lines`.
  void NoteLongHoldsLocked(int64_t now, std::vector<std::string>& lines);
  std::string LongHoldLine(int slot, const SlotRecord& record, int64_t now, const char* verb) const;
};

// Gives a checked-out slot's object back (deleting it when discarded or past its lifetime),
// frees the slot, and does the duties a give-back does (long holds, the idle timeout).
// REQUIRES: the calling thread holds the slot's name.
void ReturnToGroup(ResourcePool& raw, Group& group, int slot, UniqueSpec& spec,
                   bool discard) noexcept;
// The group duties of an expiry pass (Pool::Expire): the idle timeout and long holds.
void ExpireGroup(ResourcePool& raw, Group& group) noexcept;

// The bounds of a scratch name (ScratchOptions) and the count of its free objects that the
// bounds need: every object built for the name after the record was made counts, the layer
// adding one when it puts such an object back and taking one when it hands one out. The
// counts are atomics written by Borrow and the give-back (relaxed: they bound memory, they
// order nothing); the raw pool's own operations (DeleteRWScratchMatching) do not change them,
// and a Borrow that finds the name empty sets them to zero again.
//
// freeLow is the lowest `free` since the window began at windowStartNs: that many objects
// stayed free all along, and the expiry pass deletes that many once the window is maxUnused
// old, then starts a new window. trimMutex keeps two passes from trimming one name at once.
struct ScratchRecord {
  ScratchRecord(std::string_view n, const ScratchOptions& options, int64_t now);
  bool Agrees(const ScratchOptions& options) const;
  // A counted object was handed out (or could not go back).
  void Taken() {
    const int64_t left = free.fetch_sub(1, std::memory_order_relaxed) - 1;
    int64_t low = freeLow.load(std::memory_order_relaxed);
    while (left < low && !freeLow.compare_exchange_weak(low, left, std::memory_order_relaxed)) {
    }
  }
  // A counted object goes back: true when it may (then it counts as free), false when maxFree
  // are free already (it is to be deleted).
  bool Admit() {
    const int64_t before = free.fetch_add(1, std::memory_order_relaxed);
    if (maxFree == 0 || before < maxFree) return true;
    free.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }

  const std::string name;
  const int64_t maxFree;
  const int64_t maxUnusedNs;
  alignas(64) std::atomic<int64_t> free{0};
  std::atomic<int64_t> freeLow{0};
  std::atomic<int64_t> windowStartNs;
  std::mutex trimMutex;
};

// The clock of the group duties and of ageing, in nanoseconds.
int64_t NowNs();

// Whether the calling thread holds a name of the pool numbered `pool` through the layer (a
// read-only name it is building; the exclusive names a thread holds have a record of their
// own, layer/held-checkouts.h). The record is per
// thread: a name's lock belongs to the thread that took it. Pools are told apart by a number
// never reused (not by address), so a record left behind by a lost lease never matches a
// later pool at the same address.
bool ThreadHolds(uint64_t pool, char kind, std::string_view key);
// How many records of that name the calling thread has (the objects of CheckOutOneOf).
int ThreadHoldCount(uint64_t pool, char kind, std::string_view key);
void NoteHeld(uint64_t pool, char kind, std::string_view key);
void NoteReleased(uint64_t pool, char kind, std::string_view key);
// How many names of any pool the calling thread holds through the layer (its record's
// size), kept beside the record so that the test below is one thread-local load.
extern __thread uint32_t t_heldCount __attribute__((tls_model("initial-exec")));
// True when the calling thread holds no name of any pool through the layer (one load).
inline bool ThreadHoldsNone() { return t_heldCount == 0; }
// A share given back after its Pool was destroyed: logs it and empties the lease, touching
// nothing of the pool.
__attribute__((cold, noinline)) void RefuseShareAfterPool(ShareLease& lease) noexcept;

// Marks a name held by the calling thread for its scope.
class HeldScope {
 public:
  HeldScope(uint64_t pool, char kind, std::string_view key) : pool_(pool), kind_(kind), key_(key) {
    NoteHeld(pool_, kind_, key_);
  }
  ~HeldScope() { NoteReleased(pool_, kind_, key_); }
  HeldScope(const HeldScope&) = delete;
  HeldScope& operator=(const HeldScope&) = delete;

 private:
  const uint64_t pool_;
  const char kind_;
  const std::string_view key_;
};

}  // namespace detail

// A small map under a few locks, chosen by the key's hash.
template <class Value>
class ShardedMap {
 public:
  static constexpr size_t kShards = 16;
  struct Shard {
    std::mutex mutex;  // guards map
    std::unordered_map<std::string, Value> map;
  };
  Shard& ShardFor(std::string_view key) {
    return shards_[std::hash<std::string_view>{}(key) % kShards];
  }
  // For walks over every key: shard `i` of kShards.
  Shard& ShardAt(size_t i) { return shards_[i]; }

 private:
  std::array<Shard, kShards> shards_;
};

namespace detail {

// The times that checkouts of CheckOutOneOf waited for an object to come back (only the ones
// that waited), in fixed buckets. Counted with relaxed atomics by the waiting thread.
struct WaitHistogram {
  // Upper bounds of the buckets, in seconds; a last bucket takes the rest.
  static constexpr double kBounds[] = {0.0001, 0.001, 0.01, 0.1, 1.0, 10.0};
  static constexpr size_t kBuckets = sizeof(kBounds) / sizeof(kBounds[0]);
  std::array<std::atomic<uint64_t>, kBuckets + 1> counts{};  // per bucket, not cumulative
  std::atomic<uint64_t> sumNs{0};
  void Observe(int64_t ns);
};

}  // namespace detail

struct Pool::State {
  State(ResourcePool& raw, uint64_t sharedCapacity);
  ~State();
  const uint64_t id;  // this pool's number for the per-thread records of held names
  // The raw pool's store, by its number (RawAccess::StoreSerial): ~Pool looks at the raw
  // pool only while it lives (a raw pool destroyed before its layer is a host's mistake that
  // the layer survives).
  const uint64_t rawStore;
  // This layer's entry in the record of live layers (live-layers.h), kept by every lease it
  // hands out; left as the state goes, before the raw pool of Pool() is torn down.
  const uint64_t ticket;
  // The record of the shared objects (and their bound); the state holds one reference, each
  // box built by this layer another, so it outlives the pool while objects remain.
  detail::SharedCapacity* const capacity;
  // The scratch boxes this layer built, for ~Pool's account of those still borrowed; counted
  // as the capacity record is (lease-census.h).
  detail::ScratchCensus* const scratchCensus;
  // The raw pool's diagnostics settings word (RawAccess::SettingsWordOf), which a fast shared
  // hit reads inline; read only while the raw pool is open.
  const std::atomic<uint32_t>& rawSettings;

  // Generations of names that were ever invalidated: the current one is filed under
  // "name", 0x1f, the generation (generation 0, never invalidated, under "name" alone).
  // anyInvalidated spares the lookup as long as no name was ever invalidated; the lookup
  // itself takes no lock (generation-table.h).
  std::atomic<bool> anyInvalidated{false};
  detail::GenerationTable generations;
  // The shared objects published for hits without a call of the raw pool (fast-shares.h).
  detail::FastShares fast;
  // What the CheckOutOneOf duties did, for DutyStatistics() and Metrics() (before the groups,
  // which refer to it).
  detail::DutyCounts dutyCounts;
  // The groups of CheckOutOneOf, made on a name's first use, kept until the pool goes.
  ShardedMap<std::unique_ptr<detail::Group>> groups;
  detail::WaitHistogram checkoutWaits;  // the waits of CheckOutOneOf, for Metrics()
  // The bounds of scratch names, made by a name's first build with options, kept until the
  // pool goes. anyScratchBounds spares builds the lookup while no name has bounds.
  std::atomic<bool> anyScratchBounds{false};
  ShardedMap<std::unique_ptr<detail::ScratchRecord>> scratchBounds;

  uint64_t Generation(std::string_view name);
  // Moves the name from generation `from` to the next one; false (nothing changed) when its
  // generation is no longer `from`. For a replacement that must not undo an Invalidate or
  // another replacement that came first.
  bool AdvanceGeneration(std::string_view name, uint64_t from);

  // The gate of this layer's waits for a name's lock (CheckOut, Share, Invalidate waiting for
  // another thread's lease or build): ~Pool closes it, which wakes them with kClosed, and
  // waits until they have left (platform/wait-gate.h). A call that never sleeps touches nothing
  // of it.
  tarnix_internal::WaitGate gate;

  // Calls inside a factory (or just after it, handing its object in), counted so that ~Pool
  // waits for them: a factory that runs on another thread while the pool is destroyed
  // finishes first. Changed only on the miss paths.
  std::atomic<int> building{0};
  struct Building {
    explicit Building(State& state) : state_(state) {
      state_.building.fetch_add(1, std::memory_order_acq_rel);
    }
    ~Building() { state_.building.fetch_sub(1, std::memory_order_acq_rel); }
    Building(const Building&) = delete;
    Building& operator=(const Building&) = delete;
    State& state_;
  };

  // Checkouts that another thread than their taker gave back (CheckoutLease::Release): the
  // name's lock is the taker's, so they wait here for the taker's ReturnParkedCheckouts, or
  // for the pool's end.
  struct ParkedCheckout {
    detail::CheckoutLease lease;  // as it was, its thread the taker's
    bool discard = false;
    std::string name;  // for the log (the lease keeps none)
  };
  std::mutex parkedMutex;  // guards parked
  std::vector<std::unique_ptr<ParkedCheckout>> parked;

  // Where refreshes run (Pool::SetRefreshExecutor); empty: on the claiming thread.
  std::mutex executorMutex;  // guards executor
  Executor executor;
  // The name the current generation of `name` is filed under.
  std::string KeyFor(std::string_view name, uint64_t generation) const;
};

}  // namespace tarnix

#endif  // TARNIX_SRC_LAYER_LAYER_STATE_H_
