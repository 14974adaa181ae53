// A global operator new and delete (every form) on malloc that can be told to fail at the k-th
// allocation of the calling thread, for tests of what runs out of memory:
//
//   FailAllocation(k);   // the k-th allocation of this thread from now on throws bad_alloc
//   ... the operation ...
//   const bool injected = t_failed;  // whether the armed failure happened
//   Disarm();
//
// It replaces the program's allocator: include it in exactly one file of a test program.
// g_liveBlocks counts the blocks out, over all threads.
#ifndef TARNIX_TESTS_SUPPORT_FAILING_ALLOCATOR_H_
#define TARNIX_TESTS_SUPPORT_FAILING_ALLOCATOR_H_

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Allocations of this thread still to go before the failing one; -1 when disarmed.
thread_local long t_allocationsLeft = -1;
// Blocks obtained from operator new and not yet given back, by all threads.
std::atomic<long> g_liveBlocks{0};

void* CountBlock(void* p) {
  if (p != nullptr) g_liveBlocks.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void FreeBlock(void* p) {
  if (p == nullptr) return;
  g_liveBlocks.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}
thread_local bool t_failed = false;

bool FailThisOne() {
  if (t_allocationsLeft < 0) return false;
  if (t_allocationsLeft-- > 0) return false;
  t_allocationsLeft = -1;  // one failure per arming
  t_failed = true;
  return true;
}

void* Allocate(std::size_t size) {
  if (FailThisOne()) throw std::bad_alloc();
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return CountBlock(p);
}

void* AllocateNoThrow(std::size_t size) noexcept {
  if (FailThisOne()) return nullptr;
  return CountBlock(std::malloc(size == 0 ? 1 : size));
}

void* AllocateAligned(std::size_t size, std::align_val_t align) {
  if (FailThisOne()) throw std::bad_alloc();
  const std::size_t a = static_cast<std::size_t>(align);
  void* p = std::aligned_alloc(a, (size + a - 1) / a * a);
  if (p == nullptr) throw std::bad_alloc();
  return CountBlock(p);
}

void* AllocateAlignedNoThrow(std::size_t size, std::align_val_t align) noexcept {
  if (FailThisOne()) return nullptr;
  const std::size_t a = static_cast<std::size_t>(align);
  return CountBlock(std::aligned_alloc(a, (size + a - 1) / a * a));
}

// Arms the allocator: the k-th allocation of this thread from now on fails (k >= 1).
inline void FailAllocation(long k) {
  t_failed = false;
  t_allocationsLeft = k - 1;
}

inline void Disarm() { t_allocationsLeft = -1; }

inline bool Armed() { return t_allocationsLeft >= 0; }

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateNoThrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateNoThrow(size);
}
void* operator new(std::size_t size, std::align_val_t align) {
  return AllocateAligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return AllocateAligned(size, align);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return AllocateAlignedNoThrow(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return AllocateAlignedNoThrow(size, align);
}
void operator delete(void* p) noexcept { FreeBlock(p); }
void operator delete[](void* p) noexcept { FreeBlock(p); }
void operator delete(void* p, std::size_t) noexcept { FreeBlock(p); }
void operator delete[](void* p, std::size_t) noexcept { FreeBlock(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { FreeBlock(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { FreeBlock(p); }
void operator delete(void* p, std::align_val_t) noexcept { FreeBlock(p); }
void operator delete[](void* p, std::align_val_t) noexcept { FreeBlock(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { FreeBlock(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { FreeBlock(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { FreeBlock(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { FreeBlock(p); }

#endif  // TARNIX_TESTS_SUPPORT_FAILING_ALLOCATOR_H_
