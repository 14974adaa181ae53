// A pool's diagnostics: the settings, the per-thread counters behind the statistics, the
// names each thread holds across calls (hold tracking), the checked mode's bookkeeping, and
// the per-thread marks of the walks a thread is inside, by which calls back into the same
// pool are refused instead of waiting for a lock the thread holds itself.
//
// The facade calls the inline members below at fixed points of each operation; each tests
// one setting word and calls out of line only when a diagnostic is on. With statistics on, a
// thread adds to counters of its own (one block per thread and pool, found through a
// one-entry thread-local cache), which a snapshot sums.
//
// Locks, in order: a walk's shard locks (held by callers of NoteExpiry and NoteRemoval, whose
// counting may adopt the thread's block), then the process-wide registry of live pools
// (diagnostics/thread-blocks.cpp: a thread that ends holds it while it settles its blocks, and
// a thread adopting a block takes it to prune its record of pools that are gone, inside a walk
// too), then blocksMutex_, then one ThreadBlock::mutex at a time, then one
// StackedShard::mutex. Whoever holds the registry takes no shard lock.
// Nothing here waits for an entry lock or calls a hook; messages are logged with none of these
// held.
#ifndef TARNIX_SRC_DIAGNOSTICS_POOL_DIAGNOSTICS_H_
#define TARNIX_SRC_DIAGNOSTICS_POOL_DIAGNOSTICS_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/sleep-observer.h"
#include "tarnix/platform.h"
#include "tarnix/pool-diagnostics.h"
#include "tarnix/resource-pool-opaque.h"

namespace tarnix_internal {

enum Counter : int {
  kReadOnlyHits,
  kReadOnlyMisses,
  kReadOnlyBuilds,
  kReadOnlyWaits,
  kReadOnlyWaitNs,
  kReadOnlyObjects,  // a sum of +1 and -1 steps: the objects filed now
  kRWUniqueHits,
  kRWUniqueMisses,
  kRWUniqueBuilds,
  kRWUniqueWaits,
  kRWUniqueWaitNs,
  kRWUniqueObjects,
  kScratchGets,
  kScratchEmpties,
  kScratchPuts,
  kScratchRemoved,  // free objects deleted by a pattern removal (objects: puts - gets - these)
  kExpirations,
  kRemovals,
  // The sleeps counted in kReadOnlyWaits and kRWUniqueWaits again, by their time: one counter
  // per bucket of RPWaitHistogram (its kBounds bounds and the bucket above them).
  kReadOnlyWaitBuckets,
  kRWUniqueWaitBuckets = kReadOnlyWaitBuckets + RPWaitHistogram::kBounds + 1,
  kCounterCount = kRWUniqueWaitBuckets + RPWaitHistogram::kBounds + 1,
};

// The bucket of RPWaitHistogram that a wait of `ns` nanoseconds falls in.
inline int WaitBucket(int64_t ns) {
  int bucket = 0;
  while (bucket < RPWaitHistogram::kBounds &&
         ns > static_cast<int64_t>(RPWaitHistogram::kBoundNanoseconds[bucket])) {
    ++bucket;
  }
  return bucket;
}

// A name the thread holds across calls.
struct HoldRecord {
  const void* entry;  // its entry (entry memory lives as long as the store)
  bool readOnly;
  std::string name;
  int64_t sinceNs;  // CLOCK_MONOTONIC
  int64_t holder;   // GetMyThreadID() of the holder
};

// One thread's part of one pool's diagnostics. The counters are written by the owning thread
// only (a plain load and store, no read-modify-write) and read by snapshots.
// Cache-line aligned, so that no two threads' counters share a line.
struct alignas(64) ThreadBlock {
  std::array<std::atomic<uint64_t>, kCounterCount> counters{};
  std::atomic<int64_t> owner{0};  // the thread's id, 0 when free; changed under blocksMutex_
  ThreadBlock* next = nullptr;    // set before the block is published, never changed

  // holds.size(), stored under mutex after every change; the owning thread reads it without
  // the mutex to skip the lock when it records no hold (the common case).
  std::atomic<size_t> holdCount{0};

  std::mutex mutex;  // guards the following
  std::vector<HoldRecord> holds;
  const void* waitingFor = nullptr;  // the entry the thread sleeps for, if any
  bool waitingReadOnly = false;
  std::string waitingName;
  // Or, for a wait of a layer's own (BeginOuterWait): any one of these exclusive entries,
  // with their names (waitingFor is null then).
  std::vector<const void*> waitingAny;
  std::vector<std::string> waitingAnyNames;
};

struct WalkFrame;

// The calling thread's part of the diagnostics, one thread-local struct (one address to
// compute): the last block it used, by the pool's serial, and the walks it is inside.
struct ThreadState {
  uint64_t serial;
  ThreadBlock* block;
  WalkFrame* walks;
};
extern __thread ThreadState t_pool __attribute__((tls_model("initial-exec")));

class PoolDiagnostics;

// What a walk is, for the messages.
enum class WalkKind { kExpiry, kPatternRemoval, kNameRemoval, kContentsReport };

// A walk the thread is inside: the store whose locks it holds, the calls it refused.
struct WalkFrame {
  const ResourcePoolOpaque* store;
  PoolDiagnostics* diagnostics;
  WalkKind kind;
  WalkFrame* outer;
  static constexpr int kKept = 4;
  const char* refused[kKept];  // operation names (string literals)
  int refusedCount;
};

// Out of line: logs (after the walk) and returns true when a walk of `store` is running on
// this thread.
__attribute__((cold)) bool RefuseIfInside(const ResourcePoolOpaque* store, const char* operation);

// True when the calling thread is inside a walk of `store` (expiry pass, removal, contents
// report); then the call is refused, and an error naming `operation` is logged when the walk
// ends. One thread-local load when no walk runs on the thread.
inline bool Reentered(const ResourcePoolOpaque* store, const char* operation) {
  if (__builtin_expect(t_pool.walks == nullptr, 1)) return false;
  return RefuseIfInside(store, operation);
}

// Marks the calling thread as inside a walk of `store` for its scope. Declared before the
// walk's locks, so that it ends after them: then it logs the refused calls. (A walk ends no
// hold of the thread that runs it: the read-only walks pass over the entries it holds.)
class WalkMark {
 public:
  WalkMark(const ResourcePoolOpaque* store, PoolDiagnostics& diagnostics, WalkKind kind);
  ~WalkMark();
  WalkMark(const WalkMark&) = delete;
  WalkMark& operator=(const WalkMark&) = delete;

 private:
  WalkFrame frame_;
};

// Called by the read-only walks' visitors as they destroy an entry, with the walk's locks
// and the entry lock held: counts the expiry or removal in the innermost walk's pool, and in
// checked mode warns about an expired object that still has shares.
void NoteExpiry(const RPReadOnlyPoolEntry* entry, std::string_view name);
void NoteRemoval(bool hadObject);

// Watches one acquire that goes to sleep, for the entry lock (SleepObserver): counts the wait
// and its time; with hold tracking on, notes what the thread waits for; in checked mode looks
// for a cycle of waits when the sleep begins; with long-wait warnings on, warns each time the
// threshold passes again and once more when the wait ends. Made on the caller's stack just
// before the acquire, which is already off the hit path (the entry was busy).
class WaitWatch final : public SleepObserver {
 public:
  template <class Entry>
  WaitWatch(PoolDiagnostics& diagnostics, Entry* entry, std::string_view name)
      : diagnostics_(diagnostics),
        entry_(entry),
        owner_(&entry->owner),
        readOnly_(std::is_same<Entry, RPReadOnlyPoolEntry>::value),
        name_(name) {}

  void Asleep() override;
  bool NextLook(TimeValue* at) override;
  void Looking() override;
  void Awake(bool acquired) override;

 private:
  PoolDiagnostics& diagnostics_;
  const void* entry_;
  const std::atomic<int64_t>* owner_;
  bool readOnly_;
  std::string_view name_;  // stable: the caller holds a reference on the entry
  int64_t startNs_ = 0;
  int64_t thresholdNs_ = 0;  // read once, when the sleep begins
  int warnings_ = 0;
};

// Thread-safety: every member may be called by any thread at any time while the store lives.
class PoolDiagnostics {
 public:
  enum Setting : uint32_t { kTrackHolds = 1, kChecked = 2, kLongWaits = 4, kStatistics = 8 };
  static constexpr uint32_t kTrackingSettings = kTrackHolds | kChecked | kLongWaits;

  PoolDiagnostics();
  ~PoolDiagnostics();
  PoolDiagnostics(const PoolDiagnostics&) = delete;
  PoolDiagnostics& operator=(const PoolDiagnostics&) = delete;

  void Set(Setting setting, bool on);
  void SetLongWait(int64_t milliseconds);
  // Any diagnostic on: the hot paths read this once and skip every other test when false.
  bool On() const { return settings_.load(std::memory_order_relaxed) != 0; }
  bool Tracking() const {
    return (settings_.load(std::memory_order_relaxed) & kTrackingSettings) != 0;
  }
  bool Checked() const { return (settings_.load(std::memory_order_relaxed) & kChecked) != 0; }
  bool Counting() const { return (settings_.load(std::memory_order_relaxed) & kStatistics) != 0; }
  int64_t LongWaitNs() const { return longWaitNs_.load(std::memory_order_relaxed); }
  // The word the tests above read, for a caller that keeps its address (the layer's fast
  // shared hit reads it inline).
  const std::atomic<uint32_t>& SettingsWord() const { return settings_; }

  // Adds n to one of the calling thread's counters, when statistics are on.
  void Count(Counter counter, int64_t n = 1) {
    if (__builtin_expect((settings_.load(std::memory_order_relaxed) & kStatistics) == 0, 1)) {
      return;
    }
    ThreadBlock* block = t_pool.serial == serial_ ? t_pool.block : CountingBlock();
    auto& value = block->counters[counter];
    value.store(value.load(std::memory_order_relaxed) + static_cast<uint64_t>(n),
                std::memory_order_relaxed);
  }
  // The objects filed under a name went from `before` to `after` (either may be null).
  void CountObjects(Counter counter, const void* before, const void* after) {
    if ((before == nullptr) != (after == nullptr)) Count(counter, after != nullptr ? 1 : -1);
  }

  // --- Hold tracking and checked mode, called by the facade.
  // Before the acquire of an opening call: checked mode warns if the thread holds the name.
  void BeforeOpening(bool readOnly, const char* name, const char* operation) {
    if (Checked()) CheckNotHeld(readOnly, name, operation);
  }
  // Before the acquire of a call that ends a hold by name (ShareAndUnlock, RemoveLock):
  // checked mode warns if the thread does not hold the name.
  void BeforeEnding(bool readOnly, const char* name, const char* operation) {
    if (Checked()) CheckHeld(readOnly, nullptr, name, operation);
  }
  // The calling thread holds `entry` across calls from now on.
  template <class Entry>
  void Held(Entry* entry, std::string_view name) {
    if (Tracking()) AddHold(std::is_same<Entry, RPReadOnlyPoolEntry>::value, entry, name);
  }
  // ReturnAndUnlock has acquired `entry` and will let it go: checked mode warns if the
  // thread did not hold it before the call; the hold is forgotten.
  void Returning(const RPRWUniquePoolEntry* entry, std::string_view name, const char* operation) {
    if (Tracking()) EndExclusive(entry, name, operation);
  }
  // After a share count changed: checked mode warns when it is below zero.
  // REQUIRES: the calling thread holds the entry lock.
  void CheckShares(const RPReadOnlyPoolEntry* entry, std::string_view name, const char* operation) {
    if (__builtin_expect(Checked(), 0) && entry->shareCount < 0) {
      WarnNegative(name, entry->shareCount, operation);
    }
  }

  // --- Scratch objects in checked mode: true when `object` is already stacked (then the Put
  // is refused and an error logged); else it is noted as stacked under `name`.
  bool RefuseStacked(const void* object, const char* name) {
    return Checked() && object != nullptr && NoteStacked(object, name);
  }
  void Unstacked(const void* object) {
    if (Checked() && object != nullptr) ForgetStacked(object);
  }

  // --- Reading.
  void Snapshot(RPPoolStatistics& out);
  void Snapshot(RPWaitHistograms& out);
  // The holds of every thread, oldest first.
  std::vector<HoldRecord> HeldNow();
  // ReportHeldNames' lines, to the log channel.
  void Report();

  // Called by a thread that ends (diagnostics/thread-blocks.cpp): warns in checked mode if the
  // block still records holds; frees the block for another thread when it records none. REQUIRES:
  // the registry of live pools is locked.
  void ThreadEnds(ThreadBlock* block, std::string& message);

  // --- Sleeping acquires (WaitWatch): the calling thread sleeps for `entry` from now on, or
  // no longer; the time since which `holder` holds `entry` across calls (-1: not known); the
  // cycle of waits that the calling thread's wait for `entry` closes, as text ("" if none).
  void NoteWaiting(const void* entry, bool readOnly, std::string_view name);
  void NoteAwake();
  int64_t HoldSince(int64_t holder, const void* entry);
  std::string FindCycle(const void* entry, bool readOnly, std::string_view name);
  // A wait of a layer's own for any one of several exclusive entries (null entries: names
  // without one yet): noted for the calling thread until NoteAwake, and, in checked mode,
  // checked for a cycle (logged under `operation`).
  void NoteWaitingForAny(const std::vector<const void*>& entries,
                         const std::vector<std::string>& names, const char* operation);
  // The long-wait warning of such a wait: "Thread T has waited N ms for WHAT (NAME held by
  // thread H for M ms, ...)." while it waits (`state` 0), or its last line once it got one
  // (1) or stopped waiting (2).
  void WarnWaitForAny(const std::vector<const void*>& entries,
                      const std::vector<std::string>& names, const std::string& what,
                      int64_t waitedNs, int state);

  // The cycle check behind FindCycle and NoteWaitingForAny: thread `me` waits for `entries`
  // (any one of them when `readOnly` is null: exclusive entries of a layer's own wait).
  std::string FindCycleFrom(int64_t me, const std::vector<const void*>& entries,
                            const std::vector<std::string>& names,
                            const std::vector<bool>* readOnly = nullptr);

  uint64_t Serial() const { return serial_; }
  // True while the pool numbered `serial` lives (its store is not destroyed). Any thread.
  static bool IsLive(uint64_t serial);
  // Links of the registry of live pools (diagnostics/thread-blocks.cpp), guarded by its mutex.
  PoolDiagnostics* livePrev = nullptr;
  PoolDiagnostics* liveNext = nullptr;

 private:
  // The calling thread's block, adopted now if need be; null when none can be had (out of
  // memory, or the thread is ending).
  ThreadBlock* Adopt();
  ThreadBlock* MyBlock() { return t_pool.serial == serial_ ? t_pool.block : Adopt(); }
  // As MyBlock, but never null: a thread without a block counts in spill_, shared by all
  // such threads (their counts may then get lost; only when memory ran out or a thread ends).
  __attribute__((noinline, cold)) ThreadBlock* CountingBlock();
  // Every counter summed over the threads' blocks and the spill counters.
  std::array<uint64_t, kCounterCount> Sums();
  // Drops the calling thread's records of read-only holds it no longer has. REQUIRES: the
  // block's mutex is held.
  static void DropEnded(ThreadBlock* block, int64_t me);
  static void Recount(ThreadBlock* block) {
    block->holdCount.store(block->holds.size(), std::memory_order_relaxed);
  }
  // The out-of-line parts of the inline members above, off the hot paths' code.
  __attribute__((cold)) void CheckNotHeld(bool readOnly, const char* name, const char* operation);
  __attribute__((cold)) void CheckHeld(bool readOnly, const void* entry, std::string_view name,
                                       const char* operation);
  __attribute__((cold)) void AddHold(bool readOnly, const void* entry, std::string_view name);
  __attribute__((cold)) void EndExclusive(const RPRWUniquePoolEntry* entry, std::string_view name,
                                          const char* operation);
  __attribute__((cold)) void WarnNegative(std::string_view name, int32_t shares,
                                          const char* operation);
  __attribute__((cold)) bool NoteStacked(const void* object, const char* name);
  __attribute__((cold)) void ForgetStacked(const void* object);

  // Read by every operation: a line of their own, written only when a setting changes.
  alignas(64) const uint64_t serial_;  // unique in the process, never 0; keys the cache
  std::atomic<uint32_t> settings_{0};
  std::atomic<int64_t> longWaitNs_{0};

  alignas(64) std::mutex blocksMutex_;  // guards blocks' owner changes and adoption

  std::atomic<ThreadBlock*> blocks_{nullptr};  // a list that only grows; read without a lock
  ThreadBlock spill_;  // counters of threads without a block (see CountingBlock)

  // Checked mode: the free scratch objects and the names they are stacked under, in shards
  // by address, so that threads putting and getting different objects rarely meet.
  struct alignas(64) StackedShard {
    std::mutex mutex;  // guards objects
    std::unordered_map<const void*, std::string> objects;
  };
  static constexpr size_t kStackedShards = 16;
  StackedShard& StackedFor(const void* object) {
    return stacked_[(reinterpret_cast<uintptr_t>(object) >> 4) % kStackedShards];
  }
  std::array<StackedShard, kStackedShards> stacked_;
};

}  // namespace tarnix_internal

#endif  // TARNIX_SRC_DIAGNOSTICS_POOL_DIAGNOSTICS_H_
