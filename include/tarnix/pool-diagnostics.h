/// @file
/// What a pool tells its operators: the statistics snapshot (ResourcePool::GetStatistics),
/// the histograms of its lock waits (ResourcePool::GetWaitHistograms) and the record of a name held
/// across calls (ResourcePool::HeldNames). The types are plain data; the pool fills them in.
///
/// Thread-safety: the types hold no shared state; a snapshot or a record belongs to the caller.
#ifndef TARNIX_POOL_DIAGNOSTICS_H_
#define TARNIX_POOL_DIAGNOSTICS_H_

#include <cstdint>

/// Counts of one named kind (read-only or exclusive), while statistics were on.
struct RPNamedStatistics {
  uint64_t hits;             ///< opening calls that found an object (GetOrLock, LockThenGet)
  uint64_t misses;           ///< opening calls that left the caller holding an empty name
  uint64_t builds;           ///< objects handed in (ShareAndUnlock, read-only Put, Register)
  uint64_t waits;            ///< acquires of a name's lock that had to sleep
  uint64_t waitNanoseconds;  ///< the time those acquires slept, in total
  int64_t objects;           ///< objects filed under the kind's names now
};

/// Counts of the scratch kind, while statistics were on.
struct RPScratchStatistics {
  uint64_t gets;     ///< Get calls that handed an object out
  uint64_t empties;  ///< Get calls that answered RP_EMPTY
  uint64_t puts;     ///< Put calls that stacked an object
  int64_t objects;   ///< free objects stacked now
};

/// A pool's counts, summed over every thread at the moment of the call (counts that other
/// threads are adding meanwhile may or may not be in it).
struct RPPoolStatistics {
  RPNamedStatistics readOnly;     ///< shared read-only names
  RPNamedStatistics rwUnique;     ///< exclusive names
  RPScratchStatistics rwScratch;  ///< scratch names
  uint64_t expirations;           ///< read-only objects the expiry pass deleted
  uint64_t removals;              ///< read-only objects deleted by a removal by name or by pattern
};

/// How long the acquires of one named kind (read-only or exclusive) slept for a name's lock,
/// in fixed buckets, while statistics were on: the waits that RPNamedStatistics::waits counts,
/// by their time. `counts[i]` holds the waits longer than the bound before it (none for the
/// first) and at most `kBoundNanoseconds[i]`; `counts[kBounds]` the waits longer than the last
/// bound. The bounds go from 1 us to 1 s in steps of 1, 2 and 5 per decade.
struct RPWaitHistogram {
  static constexpr int kBounds = 19;  ///< how many bounds; there is one bucket more
  /// The buckets' upper bounds (inclusive), in nanoseconds, rising.
  static constexpr uint64_t kBoundNanoseconds[kBounds] = {
      1'000,      2'000,       5'000,       10'000,      20'000,       50'000,     100'000,
      200'000,    500'000,     1'000'000,   2'000'000,   5'000'000,    10'000'000, 20'000'000,
      50'000'000, 100'000'000, 200'000'000, 500'000'000, 1'000'000'000};
  uint64_t counts[kBounds + 1];  ///< waits per bucket (not cumulative); the last: above 1 s
};

/// The wait histograms of a pool (ResourcePool::GetWaitHistograms), summed over every thread
/// at the moment of the call, like RPPoolStatistics.
struct RPWaitHistograms {
  RPWaitHistogram readOnly;  ///< acquires of shared read-only names
  RPWaitHistogram rwUnique;  ///< acquires of exclusive names
};

/// One name held across calls: by a thread that LockThenGet (or Register) left holding an
/// exclusive name, until its ReturnAndUnlock; by a thread that GetOrLock answered
/// RP_NOT_PRESENT, until it ends the hold (ShareAndUnlock, RemoveLock or another read-only
/// call on the name that lets it go).
struct RPHeldName {
  const char* kind;         ///< "ReadOnly" or "RWUnique"
  const char* name;         ///< valid for the length of the visit only
  int64_t holder;           ///< the holder's GetMyThreadID()
  int64_t heldNanoseconds;  ///< how long it has held the name
};

/// Called by ResourcePool::HeldNames once per held name, oldest hold first.
typedef void (*RPHeldNameVisit)(const RPHeldName& held, void* context);

#endif  // TARNIX_POOL_DIAGNOSTICS_H_
