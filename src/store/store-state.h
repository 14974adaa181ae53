// The store's private state: the sharded tables and the name table, shared by the store's
// source units (core, read-only removal, scratch stacks, teardown and report).
//
// Each name-keyed table is a set of shards (a hash index each, under its own lock) plus, for
// the read-only and exclusive tables, one index in key order for the walks. An entry stands
// in exactly one shard, under its own name text (entry->name_), and in the order index under
// the same text:
//  - shard.mutex guards every change of shard.index and every read of its keys; the index's
//    hash and value words may also be read without it (FlatIndex::FindUnlocked), by the hit
//    paths, which check what they find under the entry lock;
//  - orderMutex guards order, and is taken only while the shard lock of the entry being
//    inserted or erased is held (so holding every shard lock also freezes order);
//  - a walk holds every shard lock of the table (ShardsHold) and reads order without
//    orderMutex.
//
// Why this keeps what one lock over all tables gave:
//  1. Every change of a table (file or erase a name; change a name-table element) is made
//     under the lock of the one shard that holds the name (the address), so changes on one
//     name are serialised exactly as under one lock, and changes on different names never
//     touch the same shard data. A hit changes no table: it reads the index without the lock
//     and does its work under the entry lock, like any holder of the name. A scratch put or
//     take is no table change either: it finds the entry the same way and pushes or pops
//     under the locks of the entry's own stacks (src/store/scratch-stripes.h).
//  2. A walk takes every shard lock of each table it reads, in one global order (read-only,
//     exclusive, scratch, names; each in index order), so no name is filed or erased in those
//     tables while it does, and it sees one state of them; an ordinary operation holds at most
//     one table shard and then one name shard, taken in that same order, so walks and
//     operations cannot deadlock. Hits that run during a walk hold entry locks that the walk
//     only tries, as a holder between two calls does.
//  3. No thread waits for an entry lock while it holds a shard lock: under a shard lock an
//     entry lock is tried once (a compare-and-swap, which never waits); if that fails the
//     thread takes a reference, leaves the shard and waits outside; walks only try entry
//     locks. Spec operations and hooks never run under a shard lock, except IsExpired and the
//     destructors that the read-only walks and removal by name run, and the log sink, which
//     the contents report calls with every read-only, exclusive and scratch shard lock held,
//     and which checked mode's warning about an expired object deleted with shares out
//     (NoteExpiry) calls from inside the expiry pass, with every read-only and name shard
//     lock held. A call into the pool from any of them is refused (the walk marks), never
//     waited on.
//  4. Destroyed entries: a destroyer holds the entry lock and the shard lock (every shard lock,
//     for a walk), marks the entry removed and takes it out of its table, in either order,
//     before anyone else can take the shard lock; whoever reaches it afterwards (through a
//     reference, an element or a stale index slot) sees the mark once it holds the lock and
//     starts over from the table. Entry memory is reused, never freed, until the store goes,
//     so a late look at an entry is never a look at freed memory; name-table elements are
//     reused the same way.
#ifndef TARNIX_SRC_STORE_STORE_STATE_H_
#define TARNIX_SRC_STORE_STORE_STATE_H_

#include <sched.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "diagnostics/pool-diagnostics.h"
#include "platform/futex.h"
#include "platform/thread-annotations.h"
#include "store/entry-lock.h"
#include "store/flat-index.h"
#include "tarnix/resource-pool-opaque.h"

namespace tarnix_internal {

// Orders names by unsigned bytes, a name before every longer name that begins with it
// (std::char_traits<char> compares as unsigned char).
struct KeyLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a < b; }
};

// A name with its hash computed once: it picks the shard and the slot.
struct HashedName {
  explicit HashedName(std::string_view text)
      : view(text), hash(std::hash<std::string_view>{}(text)) {}
  std::string_view view;
  size_t hash;
};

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

// The key an entry is filed under: its name, which stays the same while it is filed.
struct EntryName {
  template <class Entry>
  std::string_view operator()(const Entry* entry) const {
    return RPEntryAccess::Name(entry);
  }
};

template <class Entry>
struct alignas(64) TableShard {
  using Index = FlatIndex<std::string_view, Entry*, std::equal_to<>, EntryName>;

  // A candidate for the name with this hash, found without the lock (FlatIndex::FindUnlocked
  // says what it may be); the caller checks it under the entry lock.
  Entry* FindUnlocked(size_t hash) const NO_THREAD_SAFETY_ANALYSIS {
    return index.FindUnlocked(hash);
  }
  // The index for a walk, which holds every shard lock of the table through ShardsHold (the
  // analysis cannot follow locks taken in a loop). REQUIRES: every shard lock of the table.
  Index& Frozen() NO_THREAD_SAFETY_ANALYSIS { return index; }

  ShardMutex mutex;
  Index index GUARDED_BY(mutex);  // keys: the entries' names
};

// A name-keyed table. With `Ordered`, it also keeps every entry in key order for walks that
// run often (the expiry pass); without, a walk sorts the entries it finds (SortedEntries),
// which saves an index node per name where walks are rare (scratch names).
template <class Entry, bool Ordered = true>
struct Table {
  using Order = std::map<std::string_view, Entry*, KeyLess>;

  std::array<TableShard<Entry>, kShards> shards;
  Mutex orderMutex;  // taken only under the shard lock of the entry filed or erased
  Order order GUARDED_BY(orderMutex);  // every entry, in key order (Ordered)

  TableShard<Entry>& ShardFor(const HashedName& name) { return shards[ShardOf(name.hash)]; }
  TableShard<Entry>& ShardOfEntry(const Entry* entry) {
    return shards[ShardOf(HashedName(RPEntryAccess::Name(entry)).hash)];
  }

  // The name's entry, or null.
  Entry* Find(TableShard<Entry>& shard, const HashedName& name) REQUIRES(shard.mutex) {
    return shard.index.Find(name.view, name.hash);
  }

  // Files a new entry under its name in the shard and in the order index. On failure (out
  // of memory) nothing is filed and the caller still owns the entry.
  // REQUIRES: the name has no entry.
  void Insert(TableShard<Entry>& shard, const HashedName& name, Entry* entry)
      REQUIRES(shard.mutex) {
    const std::string_view key = RPEntryAccess::Name(entry);
    shard.index.Insert(name.hash, entry);
    if (!Ordered) return;
    try {
      MutexLock hold(orderMutex);
      order.emplace(key, entry);
    } catch (...) {
      shard.index.Erase(name.hash, entry);
      throw;
    }
  }

  // Takes the entry out of its shard and the order index (nothing is freed).
  void Erase(TableShard<Entry>& shard, Entry* entry) REQUIRES(shard.mutex) {
    const HashedName name(RPEntryAccess::Name(entry));
    shard.index.Erase(name.hash, entry);
    if (!Ordered) return;
    MutexLock hold(orderMutex);
    order.erase(name.view);
  }

  // As Erase, for a walk: holding every shard lock already freezes the order index.
  // REQUIRES: every shard lock of the table.
  void EraseWhileFrozen(Entry* entry) NO_THREAD_SAFETY_ANALYSIS {
    const HashedName name(RPEntryAccess::Name(entry));
    shards[ShardOf(name.hash)].index.Erase(name.hash, entry);
    if (Ordered) order.erase(name.view);
  }

  // The order index for a walk. REQUIRES: every shard lock of the table.
  Order& OrderWhileFrozen() NO_THREAD_SAFETY_ANALYSIS { return order; }

  using Sorted = std::vector<std::pair<std::string_view, Entry*>>;

  // Every entry with its name, in key order (sorted now when there is no order index). May
  // throw std::bad_alloc. REQUIRES: every shard lock of the table.
  Sorted SortedEntries() {
    Sorted entries;
    if (Ordered) {
      entries.assign(OrderWhileFrozen().begin(), OrderWhileFrozen().end());
      return entries;
    }
    size_t count = 0;
    for (auto& shard : shards) count += shard.Frozen().size();
    entries.reserve(count);
    for (auto& shard : shards) {
      shard.Frozen().ForEach(
          [&entries](std::string_view name, Entry* entry) { entries.emplace_back(name, entry); });
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return KeyLess()(a.first, b.first); });
    return entries;
  }

  // Calls visit(name, entry) on every entry in key order. REQUIRES: every shard lock of the
  // table is held and `visit` files or erases nothing. Without the order index the entries
  // are sorted first, which may throw std::bad_alloc; with `inAnyOrderIfShort`, they are then
  // visited in shard order instead (for teardown, which must delete everything).
  template <class Visit>
  void ForEachInOrder(Visit visit, bool inAnyOrderIfShort = false) {
    if (Ordered) {
      for (auto& element : OrderWhileFrozen()) visit(element.first, element.second);
      return;
    }
    Sorted entries;
    try {
      entries = SortedEntries();
    } catch (const std::bad_alloc&) {
      if (!inAnyOrderIfShort) throw;
      for (auto& shard : shards) shard.Frozen().ForEach(visit);
      return;
    }
    for (auto& element : entries) visit(element.first, element.second);
  }
};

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
    RPEntryAccess::SetNamed(entry, true);
  }

  // Drops the element's entry reference (which may retire a removed entry).
  // REQUIRES: the name shard's lock, or no other thread using the store.
  void DropEntry() {
    auto* readOnly = EntryOf<RPReadOnlyPoolEntry>();
    auto* rwUnique = EntryOf<RPRWUniquePoolEntry>();
    entry_.store(0, std::memory_order_relaxed);
    if (readOnly != nullptr) {
      RPEntryAccess::SetNamed(readOnly, false);
      RPEntryAccess::Unref(readOnly);
    }
    if (rwUnique != nullptr) {
      RPEntryAccess::SetNamed(rwUnique, false);
      RPEntryAccess::Unref(rwUnique);
    }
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

namespace tarnix_internal {

// The entry a thread last took an object out of, per kind (a share or a checkout, or the
// object it filed and keeps), so that the object's return reaches the entry without the name
// table: the store's serial (never reused in the process, so an entry of a destroyed store is
// never tried), the object and the entry. Only a candidate: the return takes it if, under its
// lock, the entry is not removed, holds the object and is the one the object's name-table
// element refers to (IsNamed), and asks the name table otherwise.
// Zero-initialised, as thread-local storage is: no entry.
struct RecentEntry {
  uint64_t store;
  const void* object;
  void* entry;
};
struct RecentEntries {
  RecentEntry readOnly;
  RecentEntry rwUnique;
};
extern __thread RecentEntries t_recent __attribute__((tls_model("initial-exec")));

}  // namespace tarnix_internal

struct ResourcePoolOpaqueState {
  // Declared first so that they are destroyed last, after every table.
  SpareEntries<RPReadOnlyPoolEntry> readOnlySpares;
  SpareEntries<RPRWUniquePoolEntry> rwUniqueSpares;
  SpareEntries<RPRWScratchPoolEntry> rwScratchSpares;  // removed scratch entries, for reuse

  tarnix_internal::Table<RPReadOnlyPoolEntry> readOnlyTable;
  tarnix_internal::Table<RPRWUniquePoolEntry> rwUniqueTable;
  tarnix_internal::Table<RPRWScratchPoolEntry, /*Ordered=*/false> rwScratchTable;
  std::array<tarnix_internal::NameShard, tarnix_internal::kShards> nameTable;
  std::atomic<uint32_t> threadIdCounter{0};  // last value handed out by NewThreadId
  // Statistics, hold tracking, checked mode (pool-diagnostics.h).
  tarnix_internal::PoolDiagnostics diagnostics;

  SpareEntries<RPReadOnlyPoolEntry>& SparesFor(RPReadOnlyPoolEntry*) { return readOnlySpares; }
  SpareEntries<RPRWUniquePoolEntry>& SparesFor(RPRWUniquePoolEntry*) { return rwUniqueSpares; }

  tarnix_internal::NameShard& NameShardFor(const void* object) {
    return nameTable[tarnix_internal::NameShardOf(object)];
  }

  // The calling thread has taken entry->object out of `entry` (see RecentEntry).
  // REQUIRES: the calling thread holds the entry lock; the object is not null.
  void NoteTakenOut(RPReadOnlyPoolEntry* entry) { Note(tarnix_internal::t_recent.readOnly, entry); }
  void NoteTakenOut(RPRWUniquePoolEntry* entry) { Note(tarnix_internal::t_recent.rwUnique, entry); }
  // The entry the calling thread last took `object` out of, or null.
  template <class Entry>
  Entry* RecentEntryOf(const void* object) {
    const tarnix_internal::RecentEntry& recent = std::is_same<Entry, RPReadOnlyPoolEntry>::value
                                                     ? tarnix_internal::t_recent.readOnly
                                                     : tarnix_internal::t_recent.rwUnique;
    if (recent.object != object || recent.store != diagnostics.Serial()) return nullptr;
    return static_cast<Entry*>(recent.entry);
  }

 private:
  template <class Entry>
  void Note(tarnix_internal::RecentEntry& recent, Entry* entry) {
    recent.store = diagnostics.Serial();
    recent.object = entry->object;
    recent.entry = entry;
  }
};

namespace tarnix_internal {

// The shard locks a walk needs, taken in the one fixed order (read-only, exclusive and scratch
// table shards, then the name table shards) and released in reverse: the walks' equivalent
// of holding one lock over those tables. A walk locks every shard of each table it reads, and the
// name table's when it erases names, so no table step on those tables runs meanwhile and the walk
// sees one state of them. Table steps on the other tables may run, which changes nothing the
// walk or its callers can observe: they touch no entry, key or name that the walk reads.
class ShardsHold {
 public:
  enum Tables : unsigned {
    kReadOnly = 1,
    kRWUnique = 2,
    kRWScratch = 4,
    kNames = 8,
  };

  ShardsHold(ResourcePoolOpaqueState& state, unsigned tables) : state_(state), tables_(tables) {
    if (tables_ & kReadOnly) LockAll(state_.readOnlyTable.shards);
    if (tables_ & kRWUnique) LockAll(state_.rwUniqueTable.shards);
    if (tables_ & kRWScratch) LockAll(state_.rwScratchTable.shards);
    if (tables_ & kNames) LockAll(state_.nameTable);
  }
  ~ShardsHold() {
    if (tables_ & kNames) UnlockAll(state_.nameTable);
    if (tables_ & kRWScratch) UnlockAll(state_.rwScratchTable.shards);
    if (tables_ & kRWUnique) UnlockAll(state_.rwUniqueTable.shards);
    if (tables_ & kReadOnly) UnlockAll(state_.readOnlyTable.shards);
  }
  ShardsHold(const ShardsHold&) = delete;
  ShardsHold& operator=(const ShardsHold&) = delete;

 private:
  // Locks taken in a loop are beyond the analysis; the walks that rely on them reach the
  // tables through the WhileFrozen and Frozen accessors.
  template <class Shards>
  static void LockAll(Shards& shards) NO_THREAD_SAFETY_ANALYSIS {
    for (auto& shard : shards) shard.mutex.lock();
  }
  template <class Shards>
  static void UnlockAll(Shards& shards) NO_THREAD_SAFETY_ANALYSIS {
    for (auto it = shards.rbegin(); it != shards.rend(); ++it) it->mutex.unlock();
  }

  ResourcePoolOpaqueState& state_;
  const unsigned tables_;
};

}  // namespace tarnix_internal

#endif  // TARNIX_SRC_STORE_STORE_STATE_H_
