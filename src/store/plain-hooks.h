// Whether a pooled object's hooks are the library's own defaults, which do nothing and
// succeed: the store asks once per stored object (RPEntryAccess::SetObject, under the entry
// lock) and notes the answer in the entry's hot line, so that a hit, a checkout or a give-back
// skips a call that would only read the object's virtual table, a cache line that another core
// has often just written.
//
// The answer comes from the object's virtual table: the slots that a call of each hook would
// go through are compared with those of a class of the library's that overrides nothing. Equal
// slots lead to the same function, so skipping the call is exactly what the call would have
// done. Where the table's layout is not the one known here (not the Itanium C++ ABI on x86-64,
// or relative virtual tables) the answer is always "not plain" and every hook is called.
// A thunk or an override that calls the default is another function: it is called.
//
// The note is only as good as the object's type: an object whose type changed under the same
// address while it is filed (destroyed and rebuilt in place) would keep a stale note. The pool
// owns its filed objects, so nobody else destroys one while it is filed; a host that stores
// another object in the public `object` field changes the pointer, which the hit compares.
#ifndef TARNIX_SRC_STORE_PLAIN_HOOKS_H_
#define TARNIX_SRC_STORE_PLAIN_HOOKS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tarnix/resource-pool.h"

#if defined(__x86_64__) && defined(__GXX_ABI_VERSION)
#if defined(__has_feature)
#if __has_feature(cxx_abi_relative_vtable)
#define TARNIX_PLAIN_HOOKS_UNKNOWN_ABI 1
#endif
#endif
#ifndef TARNIX_PLAIN_HOOKS_UNKNOWN_ABI
#define TARNIX_PLAIN_HOOKS_KNOWN_ABI 1
#endif
#endif

namespace tarnix_internal {

#ifdef TARNIX_PLAIN_HOOKS_KNOWN_ABI

// The slot of a virtual member function in its class's virtual table: under this ABI a pointer
// to a virtual member holds one plus the slot's byte offset, with no adjustment. False when
// `member` does not look like one (then nothing is skipped).
template <class Member>
bool VirtualSlotOf(Member member, size_t* slot) {
  static_assert(sizeof(Member) == 2 * sizeof(uintptr_t), "a pointer to member of this ABI");
  uintptr_t words[2];
  std::memcpy(words, &member, sizeof words);
  if ((words[0] & 1) == 0 || words[1] != 0) return false;
  *slot = (words[0] - 1) / sizeof(void*);
  return true;
}

// The address in slot `slot` of the virtual table of `object`'s most derived class, as seen
// from its Poolable part (which is what a call through a Poolable pointer reads).
inline uintptr_t SlotValue(const void* object, size_t slot) {
  const uintptr_t* table;
  std::memcpy(&table, object, sizeof table);
  return table[slot];
}

// The slots of the hooks that the pool calls on one kind of object, and what they hold for a
// class that overrides none of them.
template <class Poolable, int N>
struct DefaultSlots {
  bool known = false;
  size_t slot[N] = {};
  uintptr_t value[N] = {};

  // True when every slot of `object` holds the default's function.
  bool Match(const Poolable* object) const {
    if (!known) return false;
    for (int i = 0; i < N; ++i) {
      if (SlotValue(object, slot[i]) != value[i]) return false;
    }
    return true;
  }
};

template <class Poolable, class Member, int N>
DefaultSlots<Poolable, N> FindDefaultSlots(const Member (&members)[N]) {
  struct Plain final : Poolable {};
  DefaultSlots<Poolable, N> found;
  Plain reference;
  for (int i = 0; i < N; ++i) {
    if (!VirtualSlotOf(members[i], &found.slot[i])) return DefaultSlots<Poolable, N>();
    found.value[i] = SlotValue(static_cast<const Poolable*>(&reference), found.slot[i]);
  }
  found.known = true;
  return found;
}

// A read-only object hears OnShare (hits, ShareAndUnlock) and OnRelease (the last share
// given back by ForgetAndAge); both must be the defaults.
inline bool HasPlainHooks(const ReadOnlyPoolable* object) {
  using Member = RPResult (ReadOnlyPoolable::*)();
  static const Member kMembers[] = {&ReadOnlyPoolable::OnShare, &ReadOnlyPoolable::OnRelease};
  static const DefaultSlots<ReadOnlyPoolable, 2> kDefaults =
      FindDefaultSlots<ReadOnlyPoolable>(kMembers);
  return object != nullptr && kDefaults.Match(object);
}

// An exclusive object hears OnCheckout (LockThenGet hits).
inline bool HasPlainHooks(const RWUniquePoolable* object) {
  using Member = RPResult (RWUniquePoolable::*)();
  static const Member kMembers[] = {&RWUniquePoolable::OnCheckout};
  static const DefaultSlots<RWUniquePoolable, 1> kDefaults =
      FindDefaultSlots<RWUniquePoolable>(kMembers);
  return object != nullptr && kDefaults.Match(object);
}

#else  // another ABI: every hook is called

inline bool HasPlainHooks(const ReadOnlyPoolable* /*object*/) { return false; }
inline bool HasPlainHooks(const RWUniquePoolable* /*object*/) { return false; }

#endif

}  // namespace tarnix_internal

#endif  // TARNIX_SRC_STORE_PLAIN_HOOKS_H_
