// The threads' count blocks of the fast shared hits: the registry, taking over and making
// blocks and chunks, and the process memory barrier (count-blocks.h).
#include "layer/count-blocks.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <new>

#include "platform/module-log.h"

namespace tarnix {
namespace detail {

Registry::Registry() {
#if !defined(TARNIX_FAST_SHARES_TSAN)
  plain = syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
#endif
  keyMade = pthread_key_create(&key, &Registry::ThreadEnded) == 0;
}

bool g_plain = false;

Registry& Reg() {
  static Registry* const registry = [] {
    auto* made = new Registry;
    g_plain = made->plain;
    return made;
  }();
  return *registry;
}

__thread CountBlock* t_block __attribute__((tls_model("initial-exec"))) = nullptr;

void Registry::ThreadEnded(void* block) {
  Registry& r = Reg();
  if (t_block == block) t_block = nullptr;
  std::lock_guard<std::mutex> hold(r.mutex);
  auto* b = static_cast<CountBlock*>(block);
  b->nextFree = r.free;
  r.free = b;
}

__attribute__((noinline)) CountBlock* TakeBlock() noexcept {
  Registry& r = Reg();
  CountBlock* block;
  {
    std::lock_guard<std::mutex> hold(r.mutex);
    block = r.free;
    if (block != nullptr) {
      r.free = block->nextFree;
    } else {
      block = new (std::nothrow) CountBlock;
      if (block == nullptr) return nullptr;
      for (auto& chunk : block->chunk) chunk.store(nullptr, std::memory_order_relaxed);
      block->nextMade = r.made.load(std::memory_order_relaxed);
      // Sequentially consistent, as the chunk's store below: see there.
      r.made.store(block, std::memory_order_seq_cst);
    }
  }
  // Without the key's destructor the block is simply never given back.
  if (r.keyMade) (void)pthread_setspecific(r.key, block);
  t_block = block;
  return block;
}

__attribute__((noinline)) CountChunk* MakeChunk(CountBlock& block, size_t at) noexcept {
  auto* chunk = new (std::nothrow) CountChunk;
  if (chunk == nullptr) return nullptr;
  for (CountCell& cell : chunk->cell) {
    cell.count[0].store(0, std::memory_order_relaxed);
    cell.count[1].store(0, std::memory_order_relaxed);
    cell.lastEndNs.store(0, std::memory_order_relaxed);
  }
  // Sequentially consistent, as a summer's loads of it: with locked counts (no barrier), a
  // summer that loads kRetired after a hit's validated second load must find the chunk that
  // holds the hit's count, and only the single order of seq_cst accesses says it will (on
  // x86 and ARM a release store would do, in the C++ model not). Made once per chunk.
  block.chunk[at].store(chunk, std::memory_order_seq_cst);
  return chunk;
}

bool ProcessBarrier() noexcept {
  if (!g_plain) return true;
  if (syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0) return true;
  // Not registered (a process that lost its registration): register again, then once more.
  if (syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0 &&
      syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0) {
    return true;
  }
  s_get_log_base()->log_nonfatal_error(
      "tarnix::Pool::Invalidate",
      "the process memory barrier failed; the retired shared object is kept for the pool's "
      "life\n");
  return false;
}

}  // namespace detail
}  // namespace tarnix
