// The threads' count blocks of the fast shared hits (fast-shares.h has the protocol and its
// states): a block of lease-count cells per thread, written by its owner only and read by
// every summer; the process-wide registry of blocks and name numbers; and the process memory
// barrier that lets an owner change its counts by plain stores. Internal to the layer.
#ifndef TARNIX_SRC_LAYER_COUNT_BLOCKS_H_
#define TARNIX_SRC_LAYER_COUNT_BLOCKS_H_

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define TARNIX_FAST_SHARES_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARNIX_FAST_SHARES_TSAN 1
#endif
#endif

namespace tarnix {
namespace detail {

constexpr size_t kPerChunk = 1024;  // numbers per chunk of a block
constexpr size_t kChunks = 1024;    // chunks per block: numbers below 2^20
constexpr uint32_t kNumbers = kPerChunk * kChunks;

// A thread's cell of one name: its lease counts of the two banks, and when the last of its
// leases of an object that expires by idle time ended (timeget()'s clock, in ns).
struct CountCell {
  std::atomic<int64_t> count[2];
  std::atomic<int64_t> lastEndNs;
};

// One chunk of a thread's cells, for the numbers of the chunk.
struct CountChunk {
  CountCell cell[kPerChunk];
};

// A thread's counts (fast-shares.h): written by its owner only, read by every summer.
struct CountBlock {
  // Made by the owner at its first hit on a number of the chunk (release), never freed.
  std::atomic<CountChunk*> chunk[kChunks];
  // Every block ever made, newest first: set before the block is pushed, never changed.
  CountBlock* nextMade = nullptr;
  // The free list (a block whose thread ended): guarded by the registry's mutex.
  CountBlock* nextFree = nullptr;
};

// The process-wide part: the blocks, the numbers of names, and whether counts are plain.
// Made at the first table's construction and never destroyed, so that static pools and
// threads may end in any order.
struct Registry {
  Registry();
  static void ThreadEnded(void* block);

  std::mutex mutex;
  std::atomic<CountBlock*> made{nullptr};  // pushed under mutex, read without it
  CountBlock* free = nullptr;              // guarded by mutex
  std::vector<uint32_t> freeNumbers;       // guarded by mutex
  uint32_t nextNumber = 0;                 // guarded by mutex
  pthread_key_t key;
  bool keyMade = false;
  bool plain = false;
};

// The registry, made at the first call.
Registry& Reg();

// Whether counts change by plain stores: set once, by the registry's construction, which
// comes before any table's and so before any hit (a constant until then).
extern bool g_plain;

// The calling thread's block, or null until its first fast share (and again after its key's
// destructor gave it back; a later share takes one again).
extern __thread CountBlock* t_block __attribute__((tls_model("initial-exec")));

// The calling thread's block, taken over from an ended thread or made; null when out of
// memory (the hit takes the raw path then).
CountBlock* TakeBlock() noexcept;
// Makes chunk `at` of the calling thread's block; null when out of memory.
CountChunk* MakeChunk(CountBlock& block, size_t at) noexcept;

// The calling thread's cell of `number`, or null (out of memory).
inline CountCell* OwnCell(uint32_t number, CountBlock*& block) noexcept {
  block = t_block;
  if (__builtin_expect(block == nullptr, 0)) {
    block = TakeBlock();
    if (block == nullptr) return nullptr;
  }
  CountChunk* chunk = block->chunk[number / kPerChunk].load(std::memory_order_relaxed);
  if (__builtin_expect(chunk == nullptr, 0)) {
    chunk = MakeChunk(*block, number / kPerChunk);
    if (chunk == nullptr) return nullptr;
  }
  return &chunk->cell[number % kPerChunk];
}

// Adds `delta` to a count of the calling thread's own block.
inline void AddOwn(std::atomic<int64_t>& count, int64_t delta) noexcept {
  if (__builtin_expect(g_plain, 1)) {
    // Release: a summer that sees the new count sees the end stamped before it.
    count.store(count.load(std::memory_order_relaxed) + delta, std::memory_order_release);
    // The compiler keeps the store before the next load.
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    count.fetch_add(delta, std::memory_order_seq_cst);
  }
}

// The barrier of steps B1 and B2; true when it ran (or is not needed).
bool ProcessBarrier() noexcept;

}  // namespace detail
}  // namespace tarnix

#endif  // TARNIX_SRC_LAYER_COUNT_BLOCKS_H_
