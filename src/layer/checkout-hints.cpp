// The per-thread blocks of checkout hints (checkout-hints.h): made at a thread's first
// checkout, reached through an initial-exec thread-local pointer, freed by a pthread key.
#include "layer/checkout-hints.h"

#include <pthread.h>

#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace tarnix {
namespace detail {

__thread CheckoutHint* t_hints __attribute__((tls_model("initial-exec"))) = nullptr;

namespace {

bool HasPrefetchForWrite() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax, ebx, ecx, edx;
  // CPUID 0x80000001, ECX bit 8: PREFETCHW.
  if (__get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ecx & (1u << 8)) != 0;
#else
  return false;
#endif
}

void FreeHints(void* block) noexcept {
  delete[] static_cast<CheckoutHint*>(block);
  t_hints = nullptr;
}

pthread_key_t* HintsKey() {
  static pthread_key_t key;
  static const bool made = pthread_key_create(&key, FreeHints) == 0;
  return made ? &key : nullptr;
}

}  // namespace

bool g_prefetchForWrite = HasPrefetchForWrite();

CheckoutHint* CheckoutHints::MakeBlock() noexcept {
  // A checkout after the key's destructor ran (from another key's destructor) makes a new
  // block, which the key frees again.
  pthread_key_t* const key = HintsKey();
  if (key == nullptr) return nullptr;
  auto* block = new (std::nothrow) CheckoutHint[kSlots]();
  if (block == nullptr) return nullptr;
  if (pthread_setspecific(*key, block) != 0) {
    delete[] block;
    return nullptr;
  }
  t_hints = block;
  return block;
}

}  // namespace detail
}  // namespace tarnix
