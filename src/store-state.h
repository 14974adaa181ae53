// The store's private state: the sharded tables and the name table, shared by the store's
// source units (core, read-only removal, scratch stacks, teardown and report).
//
// Each name-keyed table is a set of shards (a hash index each, under its own lock) plus, for
// the read-only and exclusive tables, one index in key order for the walks. An entry stands
// in exactly one shard, under its own name text (entry->name_), and in the order index under
// the same text:
//  - shard.mutex guards shard.index;
//  - orderMutex guards order, and is taken only while the shard lock of the entry being
//    inserted or erased is held (so holding every shard lock also freezes order);
//  - a walk holds every shard lock of the table (ShardsHold) and reads order without
//    orderMutex.
//
// Why this keeps what one pool lock gave:
//  1. Every table step (find, file, erase a name; read or change a name-table element; push
//     or pop a stack) is made under the lock of the one shard that holds the name (the
//     address), so steps on one name are serialised exactly as under one lock, and steps on
//     different names never touch the same shard data.
//  2. A walk takes every shard lock of each table it reads, in one global order (read-only,
//     exclusive, scratch, names; each in index order), so no step on those tables runs while
//     it does, and it sees one state of them; an ordinary step holds at most one table shard
//     and then one name shard, taken in that same order, so walks and steps cannot deadlock.
//  3. No thread waits for an entry lock while it holds a shard lock: the table step makes one
//     attempt at the entry lock (a compare-and-swap, which never waits) and, if it fails,
//     takes a reference, leaves the shard and waits outside; walks only try entry locks.
//     Spec operations and hooks never run under a shard lock, except IsExpired and the
//     destructors that the read-only walks and removal by name run, as before.
//  4. Destroyed entries: a destroyer holds the entry lock and the shard lock, takes the entry
//     out of its table and marks it removed before it lets the lock go; whoever reaches it
//     afterwards (through a reference taken under a lock) sees the mark once it holds the
//     lock and starts over from the table. Entry memory is reused, never freed, until the
//     store goes, so a late look at an entry is never a look at freed memory.
#ifndef TARNIX_SRC_STORE_STATE_H_
#define TARNIX_SRC_STORE_STATE_H_

#include <sched.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "entry-lock.h"
#include "flat-index.h"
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

// The lock of a shard: held for a hash lookup and a few stores at a time, so a thread that
// finds it taken spins rather than going to sleep in the kernel at once, and letting go of
// it is a plain store (no read-modify-write, no wake-up call).
class ShardMutex {
 public:
  void lock() {
    while (locked_.exchange(true, std::memory_order_acquire)) {
      for (int waits = 0; locked_.load(std::memory_order_relaxed); ++waits) Wait(waits);
    }
  }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  // A holder normally lets go within a few hundred cycles: spin first, then yield; a walk
  // (the expiry pass over a big table) may hold every shard for milliseconds, so a thread
  // that has waited longer than that sleeps in growing steps instead of burning a core.
  static void Wait(int waits) {
    constexpr int kSpins = 128;
    constexpr int kYields = 32;
    if (waits < kSpins) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } else if (waits < kSpins + kYields) {
      sched_yield();
    } else {
      const int step = std::min(waits - kSpins - kYields, 5);
      std::this_thread::sleep_for(std::chrono::microseconds(50 << step));  // up to 1.6 ms
    }
  }

  std::atomic<bool> locked_{false};
};

template <class Entry>
struct alignas(64) TableShard {
  ShardMutex mutex;                                            // guards index
  FlatIndex<std::string_view, Entry*, std::equal_to<>> index;  // keys: views of entry names
};

// A name-keyed table. With `Ordered`, it also keeps every entry in key order for walks that
// run often (the expiry pass); without, a walk sorts the entries it finds (SortedEntries),
// which saves an index node per name where walks are rare (scratch names).
template <class Entry, bool Ordered = true>
struct Table {
  std::array<TableShard<Entry>, kShards> shards;
  std::mutex orderMutex;                              // guards order (see above)
  std::map<std::string_view, Entry*, KeyLess> order;  // every entry, in key order (Ordered)

  TableShard<Entry>& ShardFor(const HashedName& name) { return shards[ShardOf(name.hash)]; }

  // The name's entry, or null. REQUIRES: the name's shard lock is held.
  Entry* Find(TableShard<Entry>& shard, const HashedName& name) {
    return shard.index.Find(name.view, name.hash);
  }

  // Files a new entry under its name in the shard and in the order index. On failure (out
  // of memory) nothing is filed and the caller still owns the entry.
  // REQUIRES: the name's shard lock is held and the name has no entry.
  void Insert(TableShard<Entry>& shard, const HashedName& name, Entry* entry) {
    const std::string_view key = RPEntryAccess::Name(entry);
    shard.index.Insert(key, name.hash, entry);
    if (!Ordered) return;
    try {
      std::lock_guard<std::mutex> hold(orderMutex);
      order.emplace(key, entry);
    } catch (...) {
      shard.index.Erase(key, name.hash, entry);
      throw;
    }
  }

  // Takes the entry out of its shard and the order index (nothing is freed). The caller
  // holds the entry's shard lock; `lockOrder` is false when the caller holds every shard
  // lock, which already freezes the order index.
  void Erase(Entry* entry, bool lockOrder) {
    const HashedName name(RPEntryAccess::Name(entry));
    shards[ShardOf(name.hash)].index.Erase(name.view, name.hash, entry);
    if (!Ordered) return;
    if (lockOrder) {
      std::lock_guard<std::mutex> hold(orderMutex);
      order.erase(name.view);
    } else {
      order.erase(name.view);
    }
  }

  using Sorted = std::vector<std::pair<std::string_view, Entry*>>;

  // Every entry with its name, in key order (sorted now when there is no order index). May
  // throw std::bad_alloc. REQUIRES: every shard lock of the table is held.
  Sorted SortedEntries() {
    Sorted entries;
    if (Ordered) {
      entries.assign(order.begin(), order.end());
      return entries;
    }
    size_t count = 0;
    for (auto& shard : shards) count += shard.index.size();
    entries.reserve(count);
    for (auto& shard : shards) {
      shard.index.ForEach(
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
      for (auto& element : order) visit(element.first, element.second);
      return;
    }
    Sorted entries;
    try {
      entries = SortedEntries();
    } catch (const std::bad_alloc&) {
      if (!inAnyOrderIfShort) throw;
      for (auto& shard : shards) shard.index.ForEach(visit);
      return;
    }
    for (auto& element : entries) visit(element.first, element.second);
  }
};

// One element of the name table: the name an object address was filed under. When the
// object was filed into an entry (Register, ShareAndUnlock, read-only Put), the element
// holds a reference on that entry and its name is the entry's; otherwise (an address asked
// about without a name, or a name set directly) it keeps its own text.
struct NameElement {
  void* entry = nullptr;  // RPReadOnlyPoolEntry* or RPRWUniquePoolEntry*, referenced
  bool readOnly = false;  // which of the two `entry` is
  std::string text;       // the name when entry is null

  const char* Name() const {
    if (entry == nullptr) return text.c_str();
    return readOnly ? RPEntryAccess::Name(static_cast<RPReadOnlyPoolEntry*>(entry)).data()
                    : RPEntryAccess::Name(static_cast<RPRWUniquePoolEntry*>(entry)).data();
  }

  // Drops the element's entry reference (which may free a removed entry).
  void DropEntry() {
    if (entry == nullptr) return;
    if (readOnly) {
      RPEntryAccess::Unref(static_cast<RPReadOnlyPoolEntry*>(entry));
    } else {
      RPEntryAccess::Unref(static_cast<RPRWUniquePoolEntry*>(entry));
    }
    entry = nullptr;
  }
};

// An object address as the name table hashes it: without the alignment bits. Its low bits
// pick the shard (neighbouring objects land in different shards), and the index spreads the
// whole value over its slots.
inline size_t AddressHash(const void* object) {
  return static_cast<size_t>(reinterpret_cast<uintptr_t>(object) >> 4);
}

struct alignas(64) NameShard {
  NameShard() = default;
  NameShard(const NameShard&) = delete;
  NameShard& operator=(const NameShard&) = delete;
  ~NameShard() {
    elements.ForEach([](uintptr_t, NameElement* element) { delete element; });
  }

  // The address's element, or null. REQUIRES: mutex is held.
  NameElement* Find(const void* object) const {
    return elements.Find(reinterpret_cast<uintptr_t>(object), AddressHash(object));
  }
  // The address's element, filed now with the empty name if it had none (may throw
  // std::bad_alloc; then nothing is filed). REQUIRES: mutex is held.
  NameElement& FindOrFile(const void* object) {
    if (NameElement* element = Find(object)) return *element;
    auto* element = new NameElement;
    try {
      elements.Insert(reinterpret_cast<uintptr_t>(object), AddressHash(object), element);
    } catch (...) {
      delete element;
      throw;
    }
    return *element;
  }
  // Erases the address's element, dropping its entry reference. REQUIRES: mutex is held.
  void Erase(const void* object) {
    NameElement* element = Find(object);
    if (element == nullptr) return;
    elements.Erase(reinterpret_cast<uintptr_t>(object), AddressHash(object), element);
    element->DropEntry();
    delete element;
  }

  ShardMutex mutex;  // guards elements and what they point to
  FlatIndex<uintptr_t, NameElement*, std::equal_to<>> elements;
};

inline size_t NameShardOf(const void* object) { return AddressHash(object) & (kShards - 1); }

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

  SpareEntries<RPReadOnlyPoolEntry>& SparesFor(RPReadOnlyPoolEntry*) { return readOnlySpares; }
  SpareEntries<RPRWUniquePoolEntry>& SparesFor(RPRWUniquePoolEntry*) { return rwUniqueSpares; }

  tarnix_internal::NameShard& NameShardFor(const void* object) {
    return nameTable[tarnix_internal::NameShardOf(object)];
  }
};

namespace tarnix_internal {

// The shard locks a walk needs, taken in the one fixed order (read-only, exclusive and scratch
// table shards, then the name table shards) and released in reverse: the walks' equivalent
// of holding the pool lock. A walk locks every shard of each table it reads, and the name
// table's when it erases names, so no table step on those tables runs meanwhile and the walk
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
  template <class Shards>
  static void LockAll(Shards& shards) {
    for (auto& shard : shards) shard.mutex.lock();
  }
  template <class Shards>
  static void UnlockAll(Shards& shards) {
    for (auto it = shards.rbegin(); it != shards.rend(); ++it) it->mutex.unlock();
  }

  ResourcePoolOpaqueState& state_;
  const unsigned tables_;
};

}  // namespace tarnix_internal

#endif  // TARNIX_SRC_STORE_STATE_H_
