// The shards of the store's tables: how many, the shard of a hash, and the lock of one shard
// (modelled in shard-lock.pml). Which data each shard lock guards, and the lock order, are in
// store-state.h.
#ifndef TARNIX_SRC_STORE_SHARD_LOCK_H_
#define TARNIX_SRC_STORE_SHARD_LOCK_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/futex.h"
#include "platform/thread-annotations.h"

namespace tarnix_internal {

constexpr size_t kShardBits = 4;
constexpr size_t kShards = size_t{1} << kShardBits;

// The shard of a hash: its top bits (the index inside a shard mixes the whole hash).
inline size_t ShardOf(size_t hash) { return hash >> (8 * sizeof(size_t) - kShardBits); }

// The lock of a shard: held for a hash lookup and a few stores at a time (or, by a walk, for
// the whole walk). One 32-bit word: 0 free, 1 held, 2 held and a thread may be asleep on it.
// A thread that finds it taken spins for a moment, then sleeps on the word (a futex) until
// the holder's unlock wakes it; nobody waits on a timer.
class CAPABILITY("shard lock") ShardMutex {
 public:
  void lock() ACQUIRE() {
    uint32_t expected = 0;
    if (word_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
      return;
    }
    LockSlow();
  }
  void unlock() RELEASE() {
    if (word_.exchange(0, std::memory_order_release) == 2) FutexWake(&word_, 1);
  }

 private:
  static constexpr int kSpins = 128;

  void LockSlow() {
    for (int spin = 0; spin < kSpins; ++spin) {
      CpuRelax();
      uint32_t expected = 0;
      if (word_.load(std::memory_order_relaxed) == 0 &&
          word_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
        return;
      }
    }
    // Marked as possibly slept on from here: whoever unlocks next wakes one sleeper. A thread
    // woken takes the lock as 2 again, since others may still sleep.
    while (word_.exchange(2, std::memory_order_acquire) != 0) FutexWait(&word_, 2);
  }

  std::atomic<uint32_t> word_{0};
};

// Holds a shard lock for its scope.
using ShardLock = ScopedLock<ShardMutex>;

}  // namespace tarnix_internal

#endif  // TARNIX_SRC_STORE_SHARD_LOCK_H_
