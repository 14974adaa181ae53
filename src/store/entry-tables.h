// The name-keyed tables of entries (read-only, exclusive, scratch): a hash index per shard under
// the shard's lock, and for the ordered tables one index in key order for the walks. The rules
// of their locks are in store-state.h.
#ifndef TARNIX_SRC_STORE_ENTRY_TABLES_H_
#define TARNIX_SRC_STORE_ENTRY_TABLES_H_

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/name-hash.h"
#include "platform/thread-annotations.h"
#include "store/entry-lock.h"
#include "store/flat-index.h"
#include "store/order-index.h"
#include "store/shard-lock.h"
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
  explicit HashedName(std::string_view text) : view(text), hash(NameHash(text)) {}
  std::string_view view;
  size_t hash;
};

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
// run often (the expiry pass), in blocks that a walk reads one after another
// (store/order-index.h); without, a walk sorts the entries it finds (SortedEntries), which
// saves the index's element per name where walks are rare (scratch names).
template <class Entry, bool Ordered = true>
struct Table {
  using Order = OrderIndex<Entry*>;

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
      order.Insert(key, entry);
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
    order.Erase(name.view);
  }

  // As Erase, for a walk: holding every shard lock already freezes the order index.
  // REQUIRES: every shard lock of the table.
  void EraseWhileFrozen(Entry* entry) NO_THREAD_SAFETY_ANALYSIS {
    const HashedName name(RPEntryAccess::Name(entry));
    shards[ShardOf(name.hash)].index.Erase(name.hash, entry);
    if (Ordered) order.Erase(name.view);
  }

  // Visits every entry in key order, calling visit(name, entry), and takes each entry for
  // which it answers true out of its shard and the order index, then calls erased(entry)
  // (which may drop the table's reference). Each entry is shown to ahead(entry) a few visits
  // before its own, so that the walk can fetch its lines meanwhile. Every entry present at the
  // start is visited once. If a visit throws, the entries answered true before it are out,
  // the rest stay, and the exception passes on. For an ordered table only.
  // REQUIRES: every shard lock of the table (which freezes the order index); visit, erased and
  // ahead file or erase nothing in this table.
  template <class Visit, class Erased, class Ahead>
  void EraseIfWhileFrozen(Visit visit, Erased erased, Ahead ahead) NO_THREAD_SAFETY_ANALYSIS {
    static_assert(Ordered, "a walk in key order needs the order index");
    order.EraseIf(
        [this, &visit, &erased](std::string_view name, Entry* entry) {
          if (!visit(name, entry)) return false;
          const HashedName hashed(name);
          shards[ShardOf(hashed.hash)].Frozen().Erase(hashed.hash, entry);
          erased(entry);
          return true;
        },
        ahead);
  }

  // The order index for a walk. REQUIRES: every shard lock of the table.
  Order& OrderWhileFrozen() NO_THREAD_SAFETY_ANALYSIS { return order; }

  using Sorted = std::vector<std::pair<std::string_view, Entry*>>;

  // Every entry with its name, in key order (sorted now when there is no order index). May
  // throw std::bad_alloc. REQUIRES: every shard lock of the table.
  Sorted SortedEntries() {
    Sorted entries;
    if (Ordered) {
      entries.reserve(OrderWhileFrozen().size());
      for (const auto& element : OrderWhileFrozen())
        entries.emplace_back(element.first, element.second);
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

}  // namespace tarnix_internal

#endif  // TARNIX_SRC_STORE_ENTRY_TABLES_H_
