// Per-thread hints for CheckOut's hit: where the value of a name that this thread checked out
// before lay, so that the next checkout of that name starts fetching the value's cache line,
// for writing, before it hashes the name and swaps the name's lock word.
//
// Why: an exclusive name used by many threads (a host's sessions) was most likely written last
// on another core, and its checkout then waits for two lines in turn: the lock word's (the
// swap) and the value's (the caller's first write to it). A cross-core transfer costs some
// hundreds of nanoseconds on a large machine; asked for together, the two arrive in about the
// time of one.
//
// A hint also remembers the raw pool's entry the name was found in (with the ticket of the
// layer whose raw pool it belongs to), which the next checkout of the name through the same
// layer tries once, before it hashes the name and probes the index.
//
// A hint is only a guess and never read as data: its value address is used for prefetches
// alone, which neither fault nor change memory, so a hint left over from an object deleted
// since, or from another name with the same key, costs one useless prefetch and nothing else.
// Its entry is handed only to the raw pool of the layer whose ticket it carries (entry memory
// is never freed while that pool's store lives), which takes it only if, under its lock, it is
// filed under exactly the name asked for, and never waits for it; one of another name (the
// same key) costs a lock attempt and the lookup it would have spared.
//
// Who may call: the layer's checkout, on the calling thread's own hints; nothing is shared
// between threads, so nothing is locked. The block of hints is made at a thread's first
// checkout and freed at its end (a pthread key), as the hit buffers are.
#ifndef TARNIX_SRC_LAYER_CHECKOUT_HINTS_H_
#define TARNIX_SRC_LAYER_CHECKOUT_HINTS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

class RPRWUniquePoolEntry;

namespace tarnix {
namespace detail {

// One name's hint: its key (CheckoutHints::KeyOf), where its value lay (null: empty), and the
// raw entry it was filed in, for the layer of `ticket`. 32 bytes, aligned so: a slot never
// straddles a cache line.
struct alignas(32) CheckoutHint {
  uint64_t key;
  const void* object;          // the value the name's last checkout handed out, or null
  uint64_t ticket;             // the layer (Pool) of that checkout
  RPRWUniquePoolEntry* entry;  // the raw entry it came out of
};

// The calling thread's block of hints (CheckoutHints::kSlots of them), or null until its first
// checkout (and again after its key's destructor freed it).
extern __thread CheckoutHint* t_hints __attribute__((tls_model("initial-exec")));
// Whether the processor has PREFETCHW: set once, when the library is loaded (false until then).
extern bool g_prefetchForWrite;

class CheckoutHints {
 public:
  static constexpr size_t kSlots = 256;  // a power of two (8 KiB a thread)

  // A key of the name: its length and its first and last eight bytes (fewer for short names),
  // mixed. Names that differ only inside a long middle share a key: their hints then replace
  // each other's, which costs only prefetches.
  static uint64_t KeyOf(std::string_view name) {
    const char* at = name.data();
    const size_t size = name.size();
    uint64_t head = 0, tail = 0;
    if (size >= 8) {
      std::memcpy(&head, at, 8);
      std::memcpy(&tail, at + size - 8, 8);
    } else if (size >= 4) {
      uint32_t a, b;
      std::memcpy(&a, at, 4);
      std::memcpy(&b, at + size - 4, 4);
      head = a;
      tail = b;
    } else if (size > 0) {
      head = static_cast<unsigned char>(at[0]) |
             static_cast<uint64_t>(static_cast<unsigned char>(at[size / 2])) << 8 |
             static_cast<uint64_t>(static_cast<unsigned char>(at[size - 1])) << 16;
    }
    // The slot is picked by the top bits, which each product spreads every input bit into.
    return (head * 0x9e3779b97f4a7c15u) ^ (tail * 0xbf58476d1ce4e5b9u) ^ size;
  }

  // The calling thread's slot for `key`, after starting the fetch of the value it remembers if
  // it is the key's; null when the thread has no block and none can be made (out of memory).
  static CheckoutHint* Fetch(uint64_t key) {
    CheckoutHint* block = t_hints;
    if (__builtin_expect(block == nullptr, 0)) {
      block = MakeBlock();
      if (block == nullptr) return nullptr;
    }
    CheckoutHint* const slot = &block[key >> (64 - kSlotBits)];
    if (slot->key == key && slot->object != nullptr) PrefetchForWrite(slot->object);
    return slot;
  }

  // The entry the slot remembers for `key` in the layer of `ticket`, or null.
  static RPRWUniquePoolEntry* EntryOf(const CheckoutHint* slot, uint64_t key, uint64_t ticket) {
    return slot->key == key && slot->ticket == ticket ? slot->entry : nullptr;
  }

  // Remembers the key's value, and the entry it came out of, in its slot.
  static void Remember(CheckoutHint* slot, uint64_t key, const void* object, uint64_t ticket,
                       RPRWUniquePoolEntry* entry) {
    slot->key = key;
    slot->object = object;
    slot->ticket = ticket;
    slot->entry = entry;
  }

 private:
  static constexpr int kSlotBits = 8;
  static_assert(size_t{1} << kSlotBits == kSlots, "kSlots is 2^kSlotBits");

  // Makes the calling thread's block (freed by a pthread key at the thread's end); null when
  // out of memory.
  static CheckoutHint* MakeBlock() noexcept;

  static void PrefetchForWrite(const void* at) {
#if defined(__x86_64__) || defined(__i386__)
    // PREFETCHW asks for the line in the state a write needs (a plain prefetch would get a
    // shared copy, and the write would wait for a second transfer); processors without it get
    // a plain prefetch.
    if (__builtin_expect(g_prefetchForWrite, 1)) {
      asm volatile("prefetchw %0" ::"m"(*static_cast<const char*>(at)));
    } else {
      __builtin_prefetch(at, 1);
    }
#else
    __builtin_prefetch(at, 1);
#endif
  }
};

}  // namespace detail
}  // namespace tarnix

#endif  // TARNIX_SRC_LAYER_CHECKOUT_HINTS_H_
