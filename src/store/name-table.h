// The name table: for each object address the pool was told of, the name it was filed under
// (an element referring to the entry, or its own text), sharded by address. The rules of its
// locks are in store-state.h.
#ifndef TARNIX_SRC_STORE_NAME_TABLE_H_
#define TARNIX_SRC_STORE_NAME_TABLE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "platform/thread-annotations.h"
#include "store/entry-lock.h"
#include "store/flat-index.h"
#include "store/shard-lock.h"
#include "tarnix/resource-pool-opaque.h"

namespace tarnix_internal {

// One element of the name table: the name an object address was filed under. When the
// object was filed into an entry (Register, ShareAndUnlock, read-only Put), the element
// holds a reference on that entry and its name is the entry's; otherwise (an address asked
// about without a name, or a name set directly) it keeps its own text.
//
// Elements are never freed before the store: an erased one goes on its shard's spare list and
// serves another address later. So a return that finds an element without the name shard's
// lock (FindUnlocked) may read its entry word at any time; the entry it names is checked under
// the entry lock (not removed, holding the object) before it is used.
//  - object_ and the entry word change only under the name shard's lock; they are atomic for
//    the readers without it. text is read and changed only under the lock.
class NameElement {
 public:
  // The referenced entry of the kind asked for, or null (no entry, or one of the other kind).
  template <class Entry>
  Entry* EntryOf() const {
    const uintptr_t word = entry_.load(std::memory_order_acquire);
    if (word == 0 || ((word & kReadOnlyBit) != 0) != kIsReadOnly<Entry>) return nullptr;
    return reinterpret_cast<Entry*>(word & ~kReadOnlyBit);
  }
  const void* Object() const { return object_.load(std::memory_order_relaxed); }

  const char* Name() const {
    if (auto* entry = EntryOf<RPReadOnlyPoolEntry>()) return RPEntryAccess::Name(entry).data();
    if (auto* entry = EntryOf<RPRWUniquePoolEntry>()) return RPEntryAccess::Name(entry).data();
    return text.c_str();
  }

  // Points the element at `entry`, whose reference the caller has taken for it, dropping the
  // one it held. REQUIRES: the name shard's lock.
  template <class Entry>
  void SetEntry(Entry* entry) {
    DropEntry();
    uintptr_t word = reinterpret_cast<uintptr_t>(entry);
    if (kIsReadOnly<Entry>) word |= kReadOnlyBit;
    entry_.store(word, std::memory_order_release);
    text.clear();
    // Whether the entry is named for this element's object is SetNameToEntry's to say: it
    // knows the object the entry holds.
  }

  // Drops the element's entry reference (which may retire a removed entry). The entry stops
  // reading as named before the element stops referring to it, so that at no step does it
  // read as named while the element leads elsewhere (RPEntryAccess::IsNamed).
  // REQUIRES: the name shard's lock, or no other thread using the store.
  void DropEntry() {
    auto* readOnly = EntryOf<RPReadOnlyPoolEntry>();
    auto* rwUnique = EntryOf<RPRWUniquePoolEntry>();
    if (readOnly != nullptr) RPEntryAccess::SetNamed(readOnly, false);
    if (rwUnique != nullptr) RPEntryAccess::SetNamed(rwUnique, false);
    entry_.store(0, std::memory_order_relaxed);
    if (readOnly != nullptr) RPEntryAccess::Unref(readOnly);
    if (rwUnique != nullptr) RPEntryAccess::Unref(rwUnique);
  }

  std::string text;  // the name when there is no entry

 private:
  friend struct NameShard;
  template <class Entry>
  static constexpr bool kIsReadOnly = std::is_same<Entry, RPReadOnlyPoolEntry>::value;
  // Entries are aligned to more than two bytes, so the low bit of the word says the kind.
  static constexpr uintptr_t kReadOnlyBit = 1;

  std::atomic<const void*> object_{nullptr};  // the address filed; null while spare
  std::atomic<uintptr_t> entry_{0};           // entry pointer | kReadOnlyBit, or 0
  NameElement* nextSpare_ = nullptr;          // the shard's spare list
};

// An object address as the name table hashes it: the address itself (the index spreads it over
// its slots), so two members never share a hash and a hash match is an address match.
inline size_t AddressHash(const void* object) {
  return static_cast<size_t>(reinterpret_cast<uintptr_t>(object));
}

struct alignas(64) NameShard {
  NameShard() = default;
  NameShard(const NameShard&) = delete;
  NameShard& operator=(const NameShard&) = delete;
  ~NameShard() NO_THREAD_SAFETY_ANALYSIS {
    elements.ForEach([](uintptr_t, NameElement* element) { delete element; });
    while (NameElement* element = spare) {
      spare = element->nextSpare_;
      delete element;
    }
  }

  // The address's element, or null.
  NameElement* Find(const void* object) const REQUIRES(mutex) {
    return elements.Find(reinterpret_cast<uintptr_t>(object), AddressHash(object));
  }
  // The address's element or a candidate for it, found without the lock (see NameElement).
  NameElement* FindUnlocked(const void* object) const NO_THREAD_SAFETY_ANALYSIS {
    NameElement* element = elements.FindUnlocked(AddressHash(object));
    return element != nullptr && element->Object() == object ? element : nullptr;
  }
  // The address's element, filed now with the empty name if it had none (may throw
  // std::bad_alloc; then nothing is filed).
  NameElement& FindOrFile(const void* object) REQUIRES(mutex) {
    if (NameElement* element = Find(object)) return *element;
    NameElement* element = spare;
    if (element != nullptr) {
      spare = element->nextSpare_;
    } else {
      element = new NameElement;
    }
    element->object_.store(object, std::memory_order_relaxed);
    try {
      elements.Insert(AddressHash(object), element);
    } catch (...) {
      element->object_.store(nullptr, std::memory_order_relaxed);
      element->nextSpare_ = spare;
      spare = element;
      throw;
    }
    element->nextSpare_ = nullptr;
    return *element;
  }
  // Erases the address's element, dropping its entry reference; the element goes on the
  // spare list.
  void Erase(const void* object) REQUIRES(mutex) {
    NameElement* element = Find(object);
    if (element == nullptr) return;
    elements.Erase(AddressHash(object), element);
    element->DropEntry();
    element->object_.store(nullptr, std::memory_order_relaxed);
    element->text.clear();
    element->nextSpare_ = spare;
    spare = element;
  }

  // As Erase, for a walk that holds every name shard lock through ShardsHold (which the
  // analysis cannot follow). REQUIRES: mutex is held.
  void EraseWhileFrozen(const void* object) NO_THREAD_SAFETY_ANALYSIS { Erase(object); }

  // Drops every element's entry reference. REQUIRES: no other thread uses the store.
  void DropAllEntries() NO_THREAD_SAFETY_ANALYSIS {
    elements.ForEach([](uintptr_t, NameElement* element) { element->DropEntry(); });
  }

  ShardMutex mutex;  // guards elements, spare and the elements' text
  // The key an element is filed under: the address it names, set before it is filed and
  // cleared only after it is erased.
  struct ElementAddress {
    uintptr_t operator()(const NameElement* element) const {
      return reinterpret_cast<uintptr_t>(element->Object());
    }
  };
  FlatIndex<uintptr_t, NameElement*, std::equal_to<>, ElementAddress> elements GUARDED_BY(mutex);
  NameElement* spare GUARDED_BY(mutex) = nullptr;  // erased elements, for reuse
};

inline size_t NameShardOf(const void* object) {
  return (reinterpret_cast<uintptr_t>(object) >> 4) & (kShards - 1);
}

}  // namespace tarnix_internal

#endif  // TARNIX_SRC_STORE_NAME_TABLE_H_
